// The frame around one interactive session (a terminal or a desktop): its end
// with the first reason given, the byte counters and the input-activity flag,
// its tasks, the access-session row, the recording with its flusher, the
// supervisor and the audit rows of its life.
//
// Every task of a session runs on the executor of its connection (a strand),
// as does the handler; End alone may come from any thread. A handler runs:
//   Open → (dial) → StartAccessSession → startRecording → AuditStart →
//   Spawn the copy tasks, supervise → WaitEnd → close both sides → WaitTasks →
//   Finish → closeRecording → release the target.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/relays.h"
#include "internal/http/http.h"
#include "internal/recording/recording.h"
#include "internal/store/store.h"

namespace kiv::api {

namespace asio = boost::asio;

class Server;

// Why a session ended, as stored in its row, its last audit row and, for a
// terminal, its recording.
inline constexpr std::string_view kEndClosed = "fermée";
inline constexpr std::string_view kEndBrowser = "navigateur déconnecté";
inline constexpr std::string_view kEndTargetLost = "connexion à la cible perdue";
inline constexpr std::string_view kEndTargetDone = "fin de session sur la cible";
inline constexpr std::string_view kEndAccessWithdrawn = "accès à la cible retiré";
inline constexpr std::string_view kEndWebSession = "session web expirée ou révoquée";
inline constexpr std::string_view kEndRecordingFailed = "enregistrement impossible";

// What the browser is told when a session cannot start.
inline constexpr std::string_view kCredentialsUnreadable = "identifiants de la cible illisibles";
inline constexpr std::string_view kRecordingRefused =
    "enregistrement de la session impossible : connexion refusée";

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Makes the recording file at path (Create or CreateVNC); runs on the
  // blocking pool.
  using CreateFunc = std::function<recording::Writer(const std::string& path)>;
  // Told by the supervisor why the session must end; it ends the session.
  using OnEnd = std::function<asio::awaitable<void>(std::string_view reason)>;

  // The session of the caller of req with target over protocol proto ("ssh",
  // "vnc", "rdp"), on exec, the executor of the request's connection. It is
  // registered with the server's open relays until the last reference goes,
  // so a stop ends it and waits for its clean-up. req outlives the session.
  static std::shared_ptr<Relay> Open(Server& s, const http::Request& req, store::Target target,
                                     std::string proto, asio::any_io_executor exec);
  ~Relay();

  // Fixes the end reason (the first call wins) and wakes every wait of the
  // session. Safe from any thread.
  void End(std::string_view reason);
  bool ended() const { return ended_.load(); }
  // The end reason ("fermée" before the end).
  std::string reason() const;
  // Requested at the end: what bounds a blocking dial.
  std::stop_token stop_token() const { return stop_.get_token(); }

  const store::Target& target() const { return target_; }
  const std::string& proto() const { return proto_; }
  // The access-session id, 0 when the row was not written.
  int64_t id() const { return id_; }
  // The recording (absent when the session is not recorded).
  recording::Writer& writer() { return writer_; }

  // Bytes passed from the browser to the target, from the target to the
  // browser; input seen since the supervisor's last check.
  std::atomic<int64_t> bytes_in{0};
  std::atomic<int64_t> bytes_out{0};
  std::atomic<bool> activity{false};

  // Runs task on the session's executor; WaitTasks waits for it.
  void Spawn(asio::awaitable<void> task);
  // Waits d; false when the session ended first (or had ended).
  asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d);
  asio::awaitable<void> WaitEnd();
  asio::awaitable<void> WaitTasks();

  // Writes the access-session row; a failure is logged and leaves id 0.
  asio::awaitable<void> StartAccessSession();
  // Creates the recording, points the row at it and starts the flusher. On
  // failure the row is closed with "enregistrement impossible", the failure
  // logged and audited, and false returned: the caller refuses the session.
  asio::awaitable<bool> startRecording(CreateFunc create);
  // Re-checks the caller's web session and right to the target at every
  // period; calls on_end with the reason when either is gone.
  void supervise(OnEnd on_end);
  // Audits "<proto>.session_start" (target, host, session, recorded and
  // extra's keys) and notes the start time.
  asio::awaitable<void> AuditStart(const nlohmann::json& extra);
  // Once the tasks have ended: closes the row with the reason, the end time
  // and the counters, and audits "<proto>.session_end"; what the store
  // refuses is written again later, until it passes or retries run out.
  asio::awaitable<void> Finish();
  // Writes the recording's final chunk and its size on the row.
  asio::awaitable<void> closeRecording();
  // Called by a copy task once it gave the recording bytes: the blocks that
  // are ready go to the recording threads, and while the recording holds as
  // much as it may the task waits here, so a recording that cannot keep up
  // slows its own session down and nothing is dropped.
  asio::awaitable<void> Recorded();

  // A refusal of the session before it started: "<proto>.connect_failed" or
  // the mismatch event given, with target and error.
  asio::awaitable<void> AuditConnectFailed(std::string_view event, std::string_view error);

 private:
  Relay(Server& s, const http::Request& req, store::Target target, std::string proto,
        asio::any_io_executor exec);

  void WakeAll();  // on the executor
  asio::awaitable<void> Supervisor(OnEnd on_end);
  asio::awaitable<void> Flusher();
  asio::awaitable<void> Compress();
  // Runs on after the session, holding only the store and the writes.
  static asio::awaitable<void> RetryWrites(std::vector<std::function<void()>> writes,
                                           std::chrono::milliseconds period, int64_t session);

  Server& s_;
  const http::Request& req_;
  const store::Target target_;
  const std::string proto_;
  const std::string ip_;
  asio::any_io_executor exec_;
  std::optional<Relays::Registration> registration_;

  mutable std::mutex mu_;
  std::string reason_{kEndClosed};
  std::atomic<bool> ended_{false};
  std::stop_source stop_;

  // Touched on the executor only.
  asio::steady_timer end_;     // waited by WaitEnd, cancelled at the end
  asio::steady_timer joined_;  // waited by WaitTasks, cancelled by the last task
  asio::steady_timer room_;    // waited by Recorded, cancelled as the recording drains
  std::set<asio::steady_timer*> sleeping_;
  int tasks_ = 0;

  int64_t id_ = 0;
  recording::Writer writer_;
  uint64_t compressions_ = 0;  // Compress tasks started, one per block cut
  std::string recording_path_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// A size the browser asks for (terminal columns, desktop width...): 0 takes the
// fallback, other values are held within [lo, hi].
struct SizeBounds {
  int def, lo, hi;
};
int FitSize(int64_t v, int fallback, SizeBounds b);
// The same for a query parameter; absent or not a decimal integer counts as 0.
int QuerySize(const http::Request& req, std::string_view name, SizeBounds b);

}  // namespace kiv::api
