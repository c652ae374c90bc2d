// SFTP over the SSH connection of a running terminal: the registry that the
// terminal fills under the browser's transfer id, and the lazily opened
// client of each registered session.
#pragma once

#include <libssh/sftp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/errors.h"
#include "internal/sshproxy/connection.h"

namespace kiv::api {

inline constexpr kiv::Sentinel ErrSFTPNoSuchFile{"fichier ou dossier introuvable"};
inline constexpr kiv::Sentinel ErrSFTPPermission{"permission refusée sur la cible"};
inline constexpr kiv::Sentinel ErrSFTPUnavailable{
    "SFTP indisponible sur cette cible (sous-système sftp désactivé dans sshd ?)"};

// One terminal's SFTP access. Every SFTP call runs through Run, under the
// session's lock and then the connection's, so that close (which takes the
// same lock) never frees the client under a request: a request that comes
// after it fails with "session SFTP fermée".
class sftpSession {
 public:
  sftpSession(int64_t user, std::string target_name, int64_t access,
              std::shared_ptr<sshproxy::Connection> conn)
      : userID(user), target(std::move(target_name)), accessID(access), conn_(std::move(conn)) {}
  ~sftpSession() { close(); }

  const int64_t userID;
  const std::string target;
  const int64_t accessID;

  // f(client) with the client open; opens it first when needed (a failed
  // opening keeps nothing, so the next request tries again). Blocks.
  template <class F>
  std::invoke_result_t<F&, sftp_session> Run(F f) {
    std::lock_guard lock(mu_);
    if (closed_) throw kiv::Error("session SFTP fermée");
    return conn_->With([&](ssh_session ssh) {
      if (client_ == nullptr) open(ssh);
      return f(client_);
    });
  }

  // Remote files are closed with the session; track (inside Run) lists one,
  // release closes it earlier and tells whether the target confirmed it.
  void track(sftp_file file) { files_.insert(file); }
  bool release(sftp_file file);
  // An upload being written at path (inside Run, from its opening until it
  // is whole or removed): close removes it, so that a terminal that ends
  // during an upload leaves no partial file on the target.
  void uploading(const std::string& path) { partial_.insert(path); }
  void uploaded(const std::string& path) { partial_.erase(path); }

  // Closes the open files and the client; later requests fail. Blocks.
  void close();

 private:
  void open(ssh_session ssh);
  // f under the connection's lock, even once the connection is cut (libssh
  // then only frees what f releases).
  void underConnection(const std::function<void()>& f);

  std::shared_ptr<sshproxy::Connection> conn_;
  std::mutex mu_;
  bool closed_ = false;
  sftp_session client_ = nullptr;
  std::set<sftp_file> files_;
  std::set<std::string> partial_;
};

// The SFTP failure of the last call on client, as an error: the two statuses
// that answer 404 and 403 carry their sentinel.
Error sftpFailure(sftp_session client, std::string_view action);
[[noreturn]] void throwSFTP(sftp_session client, std::string_view action);

// "/" put in front, then cleaned lexically ("..", "." and repeated "/"
// resolved, never rising above "/").
std::string cleanRemotePath(std::string_view path);

class sftpRegistry {
 public:
  bool add(const std::string& id, std::shared_ptr<sftpSession> session);
  // Forgets the id and closes its session (outside the registry's lock). Blocks.
  void remove(const std::string& id);
  std::shared_ptr<sftpSession> get(std::string_view id, int64_t user);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<sftpSession>, std::less<>> m_;
};

}  // namespace kiv::api
