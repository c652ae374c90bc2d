// Transfer folders of RDP desktop sessions: the browser uploads into and
// downloads from a session's folder while the bridge shows the same folder to
// the target as a redirected drive.
//
//   base/                 wiped and recreated by NewManager, mode 0700
//   base/.envoi-XXXXXX    an upload being received, linked into place once whole
//   base/<transfer id>/   one session's folder, from Open to Close
//
// Open, Close, List, Save (and its Upload) and OpenFile block on the file
// system: call them as blocking work.
// The manager's table has one lock, never held during file operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace kiv::transfer {

inline constexpr kiv::Sentinel ErrFull{"espace de transfert plein"};
inline constexpr kiv::Sentinel ErrBadName{"nom de fichier invalide"};
inline constexpr kiv::Sentinel ErrFileNotFound{"fichier introuvable"};

using Time = std::chrono::system_clock::time_point;

// One listed file. JSON keys: "path", "size", "modified".
struct File {
  std::string Path;  // relative to the session folder, "/" between folder names
  int64_t Size = 0;
  Time Modified;
};

struct Listing {
  std::vector<File> Files;  // newest first, at most kMaxListed
  int64_t Used = 0;         // bytes of every regular file, listed or not
};

inline constexpr size_t kMaxListed = 2000;

// One open transfer folder.
class Session {
 public:
  const std::string ID;
  const int64_t UserID;
  const std::string Target;
  std::atomic<int64_t> AccessID{0};  // set by the desktop relay once its row exists
  const std::string Dir;

 private:
  friend class Manager;
  Session(std::string id, int64_t user, std::string target, std::string dir)
      : ID(std::move(id)), UserID(user), Target(std::move(target)), Dir(std::move(dir)) {}

  friend class Upload;
  // Uploads that run together must not pass the cap together: claimed_
  // counts the bytes claimed by uploads being received or stored, stored_
  // those of uploads stored (raised under the folder's lock as the file enters it).
  std::atomic<int64_t> claimed_{0};
  std::atomic<int64_t> stored_{0};
};

// One upload being saved into a session folder, received piece by piece into
// a temporary file of the base folder. Each piece claims its room in the
// folder before it is written, so that uploads racing into one folder never
// hold more than the cap on disk. Finish links the whole file into place;
// dropped unfinished, the upload leaves nothing behind and gives its room back.
class Upload {
 public:
  Upload(Upload&& other) noexcept;
  Upload& operator=(Upload&&) = delete;
  ~Upload();

  // Appends data; ErrFull when the folder has no room for it or the disk
  // would fall below its reserve for recordings (the upload is then dead), or
  // the disk's failure.
  void Write(std::span<const char> data);
  // Publishes the file under the cleaned name, numbered " (2)" to " (999)"
  // when taken; returns it (Modified = time of storage). ErrFull when what
  // the folder holds by then, the remote desktop's files included, leaves
  // no room for it.
  File Finish();

 private:
  friend class Manager;
  Upload(Session& session, std::string name, std::string temp, int fd, int64_t base, int64_t max);
  // Takes more bytes of the folder's room; false when they do not fit.
  bool Claim(int64_t more);
  // Removes the temporary file and, unless kept, gives the room back.
  void Release();

  Session* session_;
  std::string name_;   // cleaned
  std::string temp_;   // path of the temporary file, empty once released
  int fd_;
  int64_t base_;       // the folder's use when the upload started, less stored uploads
  int64_t max_;
  int64_t claimed_ = 0;  // of session_->claimed_
  int64_t size_ = 0;
  bool kept_ = false;
};

// A regular file opened for reading by OpenFile; closed when destroyed.
class OpenedFile {
 public:
  OpenedFile(int fd, int64_t size, Time modified) : fd_(fd), size_(size), modified_(modified) {}
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  ~OpenedFile();

  int64_t Size() const { return size_; }
  Time Modified() const { return modified_; }
  // Up to buf.size() bytes from offset; 0 at the end. Throws kiv::Error.
  size_t ReadAt(uint64_t offset, std::span<char> buf) const;

 private:
  int fd_;
  int64_t size_;
  Time modified_;
};

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes base/<id> for user and registers it. Throws "identifiant de transfert
  // invalide", "identifiant de transfert déjà utilisé" or the system's error.
  std::shared_ptr<Session> Open(std::string_view id, int64_t user, std::string_view target);
  // Forgets the session and removes its folder with its content.
  void Close(const std::shared_ptr<Session>& session);
  // The open session of that id when it belongs to user and its access
  // session is known (AccessID set), else null.
  std::shared_ptr<Session> Get(std::string_view id, int64_t user) const;
  int64_t MaxBytes() const { return max_bytes_; }

  // Walks the folder without following links, skipping what cannot be read.
  Listing List(const Session& session) const;
  // Starts saving an upload under CleanName(name); expected, when known, is
  // claimed at once, and must leave the disk its reserve. ErrBadName,
  // ErrFull, or the disk's failure.
  Upload Save(Session& session, std::string_view name, int64_t expected = 0);
  // The regular file at a "/"-separated path inside the folder, reached
  // without following links; every failure gives ErrFileNotFound.
  OpenedFile OpenFile(const Session& session, std::string_view path) const;

 private:
  friend std::unique_ptr<Manager> NewManager(const std::string& base, int64_t max_bytes);
  Manager(std::string base, int64_t max_bytes) : base_(std::move(base)), max_bytes_(max_bytes) {}

  const std::string base_;
  const int64_t max_bytes_;
  mutable std::mutex mu_;
  // A null entry holds an id whose folder is being made.
  std::map<std::string, std::shared_ptr<Session>, std::less<>> open_;
};

// Removes base with everything in it and makes it again (mode 0700), so that
// folders left by an earlier run are gone. Throws "nettoyage des transferts : …"
// or "dossier des transferts : …".
std::unique_ptr<Manager> NewManager(const std::string& base, int64_t max_bytes);

// Exactly 32 lower-case hexadecimal digits.
bool ValidID(std::string_view id);

// The received name made safe as one file name: last path element, no control
// or format characters, no <>:"|?*, no leading dots, at most 200 bytes.
// ErrBadName when nothing is left.
std::string CleanName(std::string_view name);

}  // namespace kiv::transfer
