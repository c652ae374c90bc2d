// SFTP over the SSH connection of a running terminal: the registry that the
// terminal fills under the browser's transfer id, and the lazily opened
// client of each registered session. No request holds a thread while the
// target answers; each holds a place in its user's and its session's caps
// until it ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/http/userlimit.h"
#include "internal/sshproxy/sftp.h"

namespace kiv::api {

inline constexpr kiv::Sentinel ErrSFTPUnavailable{
    "SFTP indisponible sur cette cible (sous-système sftp désactivé dans sshd ?)"};

// SFTP requests in progress, per user over all their terminals and per
// terminal: one more is refused at once.
inline constexpr int kMaxSFTPPerUser = 16;
inline constexpr int kMaxSFTPPerSession = 8;
inline constexpr std::string_view kTooManySFTP =
    "trop d'opérations SFTP en cours : réessayez dans un instant";
// How long a target may leave the opening or a request unanswered before its
// SFTP session is torn down.
inline constexpr std::chrono::seconds kSFTPReplyLimit{30};

// One terminal's SFTP access. Its client runs on the terminal's executor,
// beside the shell; a client that broke (a target that stopped answering) is
// replaced at the next request.
class sftpSession {
 public:
  sftpSession(int64_t user, std::string target_name, int64_t access,
              std::shared_ptr<sshproxy::Connection> conn, boost::asio::any_io_executor ex,
              std::chrono::steady_clock::duration reply_limit)
      : userID(user),
        target(std::move(target_name)),
        accessID(access),
        conn_(std::move(conn)),
        ex_(std::move(ex)),
        reply_limit_(reply_limit) {}
  ~sftpSession() {
    if (client_) client_->Stop("session SFTP fermée");
  }

  const int64_t userID;
  const std::string target;
  const int64_t accessID;

  // A place for one more request in progress on this session; none past
  // kMaxSFTPPerSession.
  std::optional<http::userLimiter::Slot> admit() { return admitted_.Take(userID); }

  // The client, started when there is none or the last one broke (it may
  // still be opening: await its Ready). Throws "session SFTP fermée" once
  // the session is closed.
  std::shared_ptr<sshproxy::SFTPClient> client();

  // An upload being written at path, from before its opening until it is
  // whole or removed: close removes it, so that a terminal that ends during
  // an upload leaves no partial file on the target.
  void uploading(const std::string& path);
  void uploaded(const std::string& path);

  // Ends the session: later requests fail, requests in progress fail on the
  // client's closing. Partial uploads are removed first, waiting a few
  // seconds at most for the target's answers.
  boost::asio::awaitable<void> close();

 private:
  const std::shared_ptr<sshproxy::Connection> conn_;
  const boost::asio::any_io_executor ex_;
  const std::chrono::steady_clock::duration reply_limit_;
  http::userLimiter admitted_{kMaxSFTPPerSession};

  std::mutex mu_;  // never held across a wait
  bool closed_ = false;
  std::shared_ptr<sshproxy::SFTPClient> client_;
  std::set<std::string> partial_;
};

// "/" put in front, then cleaned lexically ("..", "." and repeated "/"
// resolved, never rising above "/").
std::string cleanRemotePath(std::string_view path);

class sftpRegistry {
 public:
  bool add(const std::string& id, std::shared_ptr<sftpSession> session);
  // Forgets the id, then closes its session outside the registry's lock.
  boost::asio::awaitable<void> remove(std::string id);
  std::shared_ptr<sftpSession> get(std::string_view id, int64_t user);

  // SFTP requests in progress per user.
  http::userLimiter& users() { return users_; }

  // How long a target may leave a request unanswered, for the sessions
  // registered from now on (tests shorten it).
  std::chrono::steady_clock::duration replyLimit();
  void setReplyLimit(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<sftpSession>, std::less<>> m_;
  std::chrono::steady_clock::duration reply_limit_ = kSFTPReplyLimit;
  http::userLimiter users_{kMaxSFTPPerUser};
};

}  // namespace kiv::api
