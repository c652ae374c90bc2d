// GET/POST /api/sftp/{tid}/...: the target's files over the SSH connection of
// the caller's running terminal, as the target user.
#include "internal/api/sftp_session.h"

#include <fcntl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/base/log.h"
#include "internal/http/blocking.h"
#include "internal/http/download.h"
#include "internal/http/respond.h"
#include "internal/sshproxy/sshproxy.h"
#include "internal/store/store.h"
#include "internal/transfer/transfer.h"

namespace kiv::api {

using http::Blocking;
using http::Content;
using http::ReadAll;
using http::Request;
using http::Response;
using http::serveDownload;
using http::Work;
using http::writeError;
using http::writeJSON;

namespace {

constexpr size_t kMaxEntries = 5000;
constexpr size_t kMaxMkdirBody = 4096;
constexpr size_t kChunk = 32768;
constexpr auto kSFTPDeadline = std::chrono::hours(6);

std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// Attributes freed when dropped.
using Attributes = std::unique_ptr<sftp_attributes_struct, decltype(&sftp_attributes_free)>;
Attributes Attrs(sftp_attributes a) { return Attributes(a, &sftp_attributes_free); }

// Whether path exists, its final link not followed.
bool Exists(sftp_session c, const std::string& path) {
  return Attrs(sftp_lstat(c, path.c_str())) != nullptr;
}

std::chrono::system_clock::time_point MTime(const sftp_attributes_struct& a) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(a.mtime));
}

// An open remote file of a session, closed when the last holder drops it.
class RemoteFile {
 public:
  RemoteFile(std::shared_ptr<sftpSession> s, sftp_file f) : s_(std::move(s)), f_(f) { s_->track(f_); }
  // Dropped with an answer on an io thread: the close, which waits for the
  // target, goes to a thread of its own.
  ~RemoteFile() {
    if (f_ == nullptr) return;
    std::thread([s = std::move(s_), f = f_] { s->release(f); }).detach();
  }
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  sftp_file get() const { return f_; }
  // Closes it now; false when the target did not confirm the close.
  bool Close() { return s_->release(std::exchange(f_, nullptr)); }

 private:
  std::shared_ptr<sftpSession> s_;
  sftp_file f_;
};

std::string RandomSuffix() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void sftpError(Response& res, const std::exception& e) {
  if (Is(e, ErrSFTPNoSuchFile)) {
    writeError(res, 404, ErrSFTPNoSuchFile.text);
  } else if (Is(e, ErrSFTPPermission)) {
    writeError(res, 403, ErrSFTPPermission.text);
  } else {
    writeError(res, 502, std::string("erreur SFTP : ") + e.what());
  }
}

}  // namespace

std::function<void()> Server::openSFTP(const Request& req, const sshproxy::Client& client,
                                       const std::string& target, int64_t access_id) {
  std::string id = req.Query("t");
  if (!cfg_.FileTransfer || !transfer::ValidID(id)) return [] {};
  auto session = std::make_shared<sftpSession>(identity(req).User.ID, target, access_id, client.Conn());
  if (!sftp_->add(id, session)) return [] {};
  return [this, id] { sftp_->remove(id); };
}

asio::awaitable<std::shared_ptr<sftpSession>> Server::sftpFor(Request& req, Response& res) {
  auto session = sftp_->get(req.PathValue("tid"), identity(req).User.ID);
  if (!session) {
    writeError(res, 404, "aucune session SSH ouverte pour ce transfert");
    co_return nullptr;
  }
  try {
    co_await Blocking(Work::Peer, [&] { session->Run([](sftp_session) {}); });
  } catch (const std::exception& e) {
    writeError(res, 502, e.what());
    co_return nullptr;
  }
  co_return session;
}

asio::awaitable<void> Server::handleSFTPList(Request& req, Response& res) {
  auto session = co_await sftpFor(req, res);
  if (!session) co_return;
  struct Entry {
    std::string name;
    bool dir = false, link = false;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
  };
  std::string path = req.Query("path");
  std::vector<Entry> entries;
  bool truncated = false;
  try {
    co_await Blocking(Work::Peer, [&] {
      session->Run([&](sftp_session c) {
        if (path.empty()) {
          char* home = sftp_canonicalize_path(c, ".");
          path = home != nullptr ? home : "/";
          ssh_string_free_char(home);
        }
        path = cleanRemotePath(path);
        sftp_dir dir = sftp_opendir(c, path.c_str());
        if (dir == nullptr) throwSFTP(c, "lecture du dossier");
        std::unique_ptr<sftp_dir_struct, decltype(&sftp_closedir)> closer(dir, &sftp_closedir);
        while (Attributes a = Attrs(sftp_readdir(c, dir))) {
          std::string_view name = a->name != nullptr ? a->name : "";
          if (name == "." || name == "..") continue;
          if (entries.size() == kMaxEntries) {
            truncated = true;
            break;
          }
          Entry e{.name = std::string(name),
                  .dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY,
                  .size = static_cast<int64_t>(a->size),
                  .modified = MTime(*a)};
          if (a->type == SSH_FILEXFER_TYPE_SYMLINK) {
            e.link = true;
            if (Attributes t = Attrs(sftp_stat(c, Join(path, name).c_str()))) {
              e.dir = t->type == SSH_FILEXFER_TYPE_DIRECTORY;
              e.size = static_cast<int64_t>(t->size);
            }
          }
          entries.push_back(std::move(e));
        }
        if (!truncated && !sftp_dir_eof(dir)) throwSFTP(c, "lecture du dossier");
      });
    });
  } catch (const std::exception& e) {
    sftpError(res, e);
    co_return;
  }
  auto lower = [](const std::string& s) {
    std::string out = s;
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return lower(a.name) < lower(b.name);
  });
  auto list = nlohmann::ordered_json::array();
  for (const Entry& e : entries) {
    nlohmann::ordered_json j = {{"name", e.name}, {"dir", e.dir}};
    if (e.link) j["link"] = true;
    j["size"] = e.size;
    j["modified"] = store::FormatTime(e.modified);
    list.push_back(std::move(j));
  }
  writeJSON(res, 200, {{"path", path}, {"entries", std::move(list)}, {"truncated", truncated}});
}

asio::awaitable<void> Server::handleSFTPDownload(Request& req, Response& res) {
  auto session = co_await sftpFor(req, res);
  if (!session) co_return;
  std::string path = cleanRemotePath(req.Query("path"));
  std::shared_ptr<RemoteFile> file;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool regular = true;
  try {
    co_await Blocking(Work::Peer, [&] {
      session->Run([&](sftp_session c) {
        sftp_file f = sftp_open(c, path.c_str(), O_RDONLY, 0);
        if (f == nullptr) throwSFTP(c, "ouverture du fichier");
        file = std::make_shared<RemoteFile>(session, f);
        Attributes a = Attrs(sftp_fstat(f));
        if (a == nullptr) throwSFTP(c, "lecture des attributs");
        regular = a->type == SSH_FILEXFER_TYPE_REGULAR;
        size = static_cast<int64_t>(a->size);
        modified = MTime(*a);
      });
    });
  } catch (const std::exception& e) {
    sftpError(res, e);
    co_return;
  }
  if (!regular) {
    writeError(res, 400, "ce n'est pas un fichier");
    co_return;
  }
  nlohmann::json details = {{"target", session->target},
                            {"session", session->accessID},
                            {"file", path},
                            {"size", size},
                            {"via", "sftp"}};
  co_await auditReq(req, "file.download", details);
  Content content;
  content.size = static_cast<uint64_t>(size);
  content.modified = modified;
  content.read_work = Work::Peer;
  content.read_at = [session, file](uint64_t offset, std::span<char> buf) -> size_t {
    return session->Run([&](sftp_session c) -> size_t {
      if (sftp_seek64(file->get(), offset) != 0) throwSFTP(c, "lecture du fichier");
      ssize_t n = sftp_read(file->get(), buf.data(), std::min(buf.size(), kChunk));
      if (n < 0) throwSFTP(c, "lecture du fichier");
      return static_cast<size_t>(n);
    });
  };
  serveDownload(req, res, path.substr(path.rfind('/') + 1), content);
}

asio::awaitable<void> Server::handleSFTPUpload(Request& req, Response& res) {
  auto session = co_await sftpFor(req, res);
  if (!session) co_return;
  std::string name;
  try {
    name = transfer::CleanName(req.Query("name"));
  } catch (const Error&) {
    writeError(res, 400, "nom de fichier invalide");
    co_return;
  }
  std::string dir = cleanRemotePath(req.Query("dir"));
  std::string path = Join(dir, name);
  // With overwrite the bytes go to a name of their own beside the file, which
  // they replace only once whole: a broken upload leaves the old file as it was.
  bool overwrite = req.Query("overwrite") == "1";
  std::string written = overwrite ? Join(dir, "." + name + ".kiv-" + RandomSuffix()) : path;
  std::shared_ptr<RemoteFile> file;
  bool exists = false;
  try {
    co_await Blocking(Work::Peer, [&] {
      session->Run([&](sftp_session c) {
        if (!overwrite && Exists(c, path)) {
          exists = true;
          return;
        }
        sftp_file f = sftp_open(c, written.c_str(), O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL), 0644);
        if (f == nullptr) throwSFTP(c, "ouverture du fichier");
        file = std::make_shared<RemoteFile>(session, f);
        session->uploading(written);
      });
    });
  } catch (const std::exception& e) {
    sftpError(res, e);
    co_return;
  }
  if (exists) {
    writeError(res, 409, "« " + name + " » existe déjà");
    co_return;
  }
  req.conn->SetReadTimeout(kSFTPDeadline);

  int64_t size = 0;
  std::string failure;
  try {
    std::vector<char> buf(kChunk);
    for (;;) {
      size_t n = co_await req.conn->ReadBody(buf);
      if (n == 0) break;
      co_await Blocking(Work::Peer, [&] {
        session->Run([&](sftp_session c) {
          for (size_t done = 0; done < n;) {
            ssize_t w = sftp_write(file->get(), buf.data() + done, n - done);
            if (w <= 0) throwSFTP(c, "écriture du fichier");
            done += static_cast<size_t>(w);
          }
        });
      });
      size += static_cast<int64_t>(n);
    }
    bool closed = co_await Blocking(Work::Peer, [&] { return file->Close(); });
    if (!closed) throw Error("fermeture du fichier distant refusée");
    // A session closed before this point has removed the file: that fails too.
    co_await Blocking(Work::Peer, [&] {
      session->Run([&](sftp_session c) {
        // SFTP v3 does not rename over an existing file.
        if (overwrite && sftp_rename(c, written.c_str(), path.c_str()) != SSH_NO_ERROR &&
            !(Exists(c, path) && sftp_unlink(c, path.c_str()) == SSH_NO_ERROR &&
              sftp_rename(c, written.c_str(), path.c_str()) == SSH_NO_ERROR)) {
          throwSFTP(c, "remplacement du fichier");
        }
        session->uploaded(written);
      });
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::Warn("envoi SFTP", {{"err", failure}});
    co_await Blocking(Work::Peer, [&] { file->Close(); });
    try {
      co_await Blocking(Work::Peer, [&] {
        session->Run([&](sftp_session c) {
          sftp_unlink(c, written.c_str());
          session->uploaded(written);
        });
      });
    } catch (const std::exception&) {
      // The session is gone with its connection: nothing more can be removed.
    }
    writeError(res, 502, "envoi interrompu");
    co_return;
  }
  nlohmann::json details = {{"target", session->target},
                            {"session", session->accessID},
                            {"file", path},
                            {"size", size},
                            {"via", "sftp"}};
  co_await auditReq(req, "file.upload", details);
  writeJSON(res, 200, {{"path", path}, {"size", size}});
}

asio::awaitable<void> Server::handleSFTPMkdir(Request& req, Response& res) {
  auto session = co_await sftpFor(req, res);
  if (!session) co_return;
  std::string body, dir, name;
  bool ok = co_await ReadAll(req, kMaxMkdirBody, body);
  if (ok) {
    try {
      nlohmann::json j = nlohmann::json::parse(body);
      if (!j.is_object()) throw Error("objet attendu");
      field(j, "dir", dir);
      field(j, "name", name);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    writeError(res, 400, "requête invalide");
    co_return;
  }
  try {
    name = transfer::CleanName(name);
  } catch (const Error&) {
    writeError(res, 400, "nom de dossier invalide");
    co_return;
  }
  std::string path = Join(cleanRemotePath(dir), name);
  bool exists = false;
  try {
    co_await Blocking(Work::Peer, [&] {
      session->Run([&](sftp_session c) {
        if (sftp_mkdir(c, path.c_str(), 0755) == SSH_NO_ERROR) return;
        Error failure = sftpFailure(c, "création du dossier");
        exists = Exists(c, path);
        if (!exists) throw failure;
      });
    });
  } catch (const std::exception& e) {
    sftpError(res, e);
    co_return;
  }
  if (exists) {
    writeError(res, 409, "« " + name + " » existe déjà");
    co_return;
  }
  nlohmann::json details = {{"target", session->target},
                            {"session", session->accessID},
                            {"dir", path},
                            {"via", "sftp"}};
  co_await auditReq(req, "file.mkdir", details);
  writeJSON(res, 200, {{"path", path}});
}

}  // namespace kiv::api
