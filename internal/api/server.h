// The HTTP API: the one handler that `kiv serve` listens with. Every endpoint
// is a member of Server registered in the route table (routes.cpp) with its
// middleware chain; the chain runs securityHeaders, csrf, the router, then
// limited, require and admin as the route asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/relays.h"
#include "internal/base/embed.h"
#include "internal/config/config.h"
#include "internal/http/userlimit.h"
#include "internal/http/http.h"
#include "internal/http/ratelimit.h"

namespace kiv::store {
class Store;
struct Target;
}
namespace kiv::auth {
class Service;
}
namespace kiv::rdp {
struct Params;
}
namespace kiv::vncproxy {
class Stream;
}
namespace kiv::transfer {
class Manager;
class Session;
}
namespace kiv::sshproxy {
class Client;
}

namespace kiv::api {

namespace asio = boost::asio;

struct Credentials;  // targets.h
class sftpRegistry;  // sftp_session.h
class sftpSession;   // sftp_session.h
struct sftpCall;     // sftp.cpp

// The web client's files, paths relative to its root ("index.html").
using FileTree = std::span<const EmbeddedFile>;

// The web-session stage a route requires: none (no require), any stage, or one.
enum class Stage { None, Any, Mfa, Enroll, Full };

struct Chain {
  bool limited = false;  // rate limit by client address, before authentication
  Stage stage = Stage::None;
  bool admin = false;  // caller must be an administrator (needs a stage)
};

class Server;
class Relay;  // relay.h
using Endpoint = std::function<asio::awaitable<void>(Server&, http::Request&, http::Response&)>;

struct Route {
  std::string_view pattern;  // "GET /api/targets/{id}/ssh"
  Chain chain;
  Endpoint endpoint;  // usually &Server::handleSomething
};

class Server {
 public:
  Server(config::Config cfg, store::Store& st, auth::Service& auth, FileTree files);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The route table wrapped in csrf, then securityHeaders (outermost).
  http::HandlerFunc Handler();
  // The headers every answer carries (security headers, Cache-Control for
  // that path), set by securityHeaders and by the listener on its own answers.
  void frameHeaders(std::string_view path, http::Headers& h) const;
  // The same, with more routes beside the table's (tests mount their own).
  http::HandlerFunc Mount(const std::vector<Route>& extra);

  const config::Config& cfg() const { return cfg_; }
  store::Store& st() { return st_; }
  auth::Service& auth() { return auth_; }
  http::rateLimiter& limiter() { return *limiter_; }
  // Relays register here; the stop sequence ends them.
  Relays& relays() { return relays_; }
  // Dials in progress per user.
  http::userLimiter& dials() { return dials_; }
  // SFTP access of running terminals, by transfer id.
  sftpRegistry& sftp() { return *sftp_; }
  // Transfer folders of desktop sessions; null when file transfer is off or
  // its folder could not be prepared.
  transfer::Manager* transfers() { return xfer_.get(); }

  // Session cookie.
  std::string cookieName() const;
  std::string readCookie(const http::Request& req) const;
  void setCookie(http::Response& res, std::string_view token, std::chrono::seconds lifetime) const;
  void clearCookie(http::Response& res) const;

  // The client's address (X-Forwarded-For's last element with TrustProxy),
  // and that address with the User-Agent, for audit and access-session rows.
  std::string clientIP(const http::Request& req) const;
  std::pair<std::string, std::string> client(const http::Request& req) const;

  // A target's opened login for one session (targets.cpp); fails with a
  // French reason when nothing is stored or the sealed values do not open.
  Credentials decryptCredentials(const store::Target& t) const;

 private:
  friend class Relay;  // audits the session's rows through auditReq

  static std::vector<Route> routes();

  http::HandlerFunc securityHeaders(http::HandlerFunc next);
  http::HandlerFunc csrf(http::HandlerFunc next);
  http::HandlerFunc limited(http::HandlerFunc next);
  http::HandlerFunc require(Stage stage, http::HandlerFunc next);
  http::HandlerFunc admin(http::HandlerFunc next);

  // Endpoints of this frame.
  asio::awaitable<void> handleHealth(http::Request& req, http::Response& res);
  asio::awaitable<void> handleStatic(http::Request& req, http::Response& res);

  // Sign-in endpoints (signin.cpp).
  asio::awaitable<void> handleLogin(http::Request& req, http::Response& res);
  asio::awaitable<void> handleTOTPVerify(http::Request& req, http::Response& res);
  asio::awaitable<void> handleEnrollStart(http::Request& req, http::Response& res);
  asio::awaitable<void> handleEnrollConfirm(http::Request& req, http::Response& res);
  asio::awaitable<void> handleLogout(http::Request& req, http::Response& res);
  asio::awaitable<void> handleMe(http::Request& req, http::Response& res);
  // The end shared by the TOTP step and the enrolment confirmation: the full
  // session's cookie, or the answer for a wrong code or a lost session.
  asio::awaitable<void> finishPromotion(http::Response& res, std::function<std::string()> step);

  // A target the caller may use; otherwise the answer (404, 500) is written
  // and the result is empty. A refused right is audited "access.denied".
  asio::awaitable<std::optional<store::Target>> loadAllowedTarget(http::Request& req, http::Response& res);
  // One audit row for the caller of the request; its failure is ignored.
  asio::awaitable<void> auditReq(const http::Request& req, std::string_view event,
                                 const nlohmann::json& details);

  // Personal endpoints (personal.cpp).
  asio::awaitable<void> handleSetFavorite(http::Request& req, http::Response& res);
  asio::awaitable<void> handleListSnippets(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSaveSnippet(http::Request& req, http::Response& res);
  asio::awaitable<void> handleDeleteSnippet(http::Request& req, http::Response& res);
  asio::awaitable<void> handleListWorkspaces(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSaveWorkspace(http::Request& req, http::Response& res);
  asio::awaitable<void> handleDeleteWorkspace(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSetPrefs(http::Request& req, http::Response& res);
  asio::awaitable<void> handleChangeOwnPassword(http::Request& req, http::Response& res);

  // Administration of accounts, groups and the audit log (admin.cpp).
  asio::awaitable<void> handleListUsers(http::Request& req, http::Response& res);
  asio::awaitable<void> handleCreateUser(http::Request& req, http::Response& res);
  asio::awaitable<void> handleUserAction(http::Request& req, http::Response& res);
  asio::awaitable<void> handleListGroups(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSaveGroup(http::Request& req, http::Response& res);
  asio::awaitable<void> handleDeleteGroup(http::Request& req, http::Response& res);
  asio::awaitable<void> handleAudit(http::Request& req, http::Response& res);

  // Target endpoints (targets.cpp).
  asio::awaitable<void> handleListTargets(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSaveTarget(http::Request& req, http::Response& res);
  asio::awaitable<void> handleDeleteTarget(http::Request& req, http::Response& res);
  asio::awaitable<void> handleScanHostKey(http::Request& req, http::Response& res);
  asio::awaitable<void> handleAccessSessions(http::Request& req, http::Response& res);

  // Terminal WebSocket (terminal.cpp).
  asio::awaitable<void> handleSSHTerminal(http::Request& req, http::Response& res);
  // The session once the WebSocket is up and supervised: dial, shell, row,
  // recording, the copy tasks until the end, or the refusal.
  asio::awaitable<void> runTerminal(http::Request& req, std::shared_ptr<Relay> relay,
                                    std::shared_ptr<http::WebSocket> ws, int cols, int rows);

  // Desktop WebSocket (desktop.cpp).
  asio::awaitable<void> handleVNC(http::Request& req, http::Response& res);
  // The session once the WebSocket is up and supervised: dial (or bridge),
  // row, recording, the browser's opening (opened once it is done), the copy
  // tasks until the end, or the refusal.
  asio::awaitable<void> runDesktop(http::Request& req, std::shared_ptr<Relay> relay,
                                   std::shared_ptr<http::WebSocket> ws, int width, int height,
                                   bool& opened);
  // Starts the bridge and opens RFB with it; its stream stops it when closed.
  asio::awaitable<std::unique_ptr<vncproxy::Stream>> dialRDP(std::stop_token stop,
                                                             const rdp::Params& params);
  // The RDP session's transfer folder named by the query's t; null when there
  // is none (file transfer off, no valid t, or a folder that cannot be opened).
  asio::awaitable<std::shared_ptr<transfer::Session>> openTransfer(const http::Request& req,
                                                                   const std::string& target_name);

  // Transfer folders of desktop sessions (transfers.cpp).
  asio::awaitable<void> handleTransferList(http::Request& req, http::Response& res);
  asio::awaitable<void> handleTransferUpload(http::Request& req, http::Response& res);
  asio::awaitable<void> handleTransferDownload(http::Request& req, http::Response& res);
  // The caller's open transfer session of the path's {tid}; otherwise the
  // answer (404) is written and the result is null.
  std::shared_ptr<transfer::Session> transferFor(http::Request& req, http::Response& res);

  // SFTP over running terminals (sftp.cpp).
  asio::awaitable<void> handleSFTPList(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSFTPDownload(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSFTPUpload(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSFTPMkdir(http::Request& req, http::Response& res);
  // Registers the terminal's connection under the transfer id of the query
  // parameter t, once its access session exists, its SFTP client to run on ex
  // (the shell's executor); returns the clean-up to await before the client
  // closes. Without a valid free id the terminal runs without SFTP and the
  // clean-up does nothing.
  std::function<asio::awaitable<void>()> openSFTP(const http::Request& req,
                                                  const sshproxy::Client& client,
                                                  const std::string& target, int64_t access_id,
                                                  asio::any_io_executor ex);
  // The caller's session of the path's {tid}, a place in the caps and its
  // client open; otherwise the answer (404, 429, 502) is written and the
  // result is null.
  asio::awaitable<std::shared_ptr<sftpCall>> sftpFor(http::Request& req, http::Response& res);

  // Recording downloads and searches (recordings.cpp).
  asio::awaitable<void> handleRecordingCast(http::Request& req, http::Response& res);
  asio::awaitable<void> handleRecordingVNC(http::Request& req, http::Response& res);
  asio::awaitable<void> handleRecordingSearch(http::Request& req, http::Response& res);
  asio::awaitable<void> handleSearchAllRecordings(http::Request& req, http::Response& res);

  struct StaticFile {
    std::string_view data;
    std::string etag;
  };
  using StaticIndex = std::map<std::string_view, StaticFile, std::less<>>;
  static StaticIndex IndexFiles(FileTree files);

  config::Config cfg_;
  store::Store& st_;
  auth::Service& auth_;
  FileTree static_;
  StaticIndex files_;  // static_ by path, with each file's entity tag
  std::unique_ptr<http::rateLimiter> limiter_;
  Relays relays_;
  http::userLimiter dials_{http::kMaxDialsPerUser};
  std::unique_ptr<transfer::Manager> xfer_;
  std::unique_ptr<sftpRegistry> sftp_;
};

std::unique_ptr<Server> New(config::Config cfg, store::Store& st, auth::Service& auth,
                            FileTree files);

// The caller of a route behind require.
const auth::Identity& identity(const http::Request& req);
// The "{id}" path value as a signed 64-bit integer: 0 when it is not a
// decimal integer (or absent), saturated beyond the range.
int64_t pathID(const http::Request& req);
int64_t parseID(std::string_view text);

}  // namespace kiv::api
