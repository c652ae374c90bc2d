// GET /api/targets/{id}/ssh: an interactive shell on an SSH target relayed to
// the browser's terminal over a WebSocket. Binary messages carry the shell's
// bytes both ways; text messages carry control messages (resize from the
// browser; connected and error from the server).
#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/api/relay.h"
#include "internal/api/server.h"
#include "internal/api/targets.h"
#include "internal/auth/auth.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/http/blocking.h"
#include "internal/http/userlimit.h"
#include "internal/http/respond.h"
#include "internal/http/turns.h"
#include "internal/http/websocket.h"
#include "internal/sshproxy/sshproxy.h"

namespace kiv::api {

using http::Blocking;
using http::BulkTurn;
using http::userLimiter;
using http::kBulkChunk;
using http::kTooManyDials;
using http::Request;
using http::Response;
using http::Upgrade;
using http::WebSocket;
using http::WebSocketOptions;
using http::Work;
using http::writeError;

namespace {

constexpr size_t kOutputChunk = 32768;
constexpr size_t kMessageLimit = 65536;
constexpr auto kControlLimit = std::chrono::seconds(5);
constexpr auto kDialLimit = std::chrono::seconds(15);
constexpr int kCloseNormal = 1000;
constexpr std::string_view kAccessWithdrawn = "votre accès à cette cible a été retiré";
constexpr std::string_view kSignedOut = "session Kiv expirée : reconnectez-vous";

constexpr SizeBounds kCols{80, 20, 1000};
constexpr SizeBounds kRows{24, 5, 500};

// A resize asked by the browser, in the session's sizes; nullopt for any text
// that is not a control message of type "resize" (keys match in any case).
std::optional<std::pair<int, int>> ParseResize(std::span<const char> text, int cols, int rows) {
  nlohmann::json msg = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  std::string type;
  int64_t c = 0, r = 0;
  for (const auto& [key, value] : msg.items()) {
    std::string k = key;
    for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (value.is_null()) continue;
    if (k == "type") {
      if (!value.is_string()) return std::nullopt;
      type = value.get<std::string>();
    } else if (k == "cols" || k == "rows") {
      if (!value.is_number_integer()) return std::nullopt;
      (k == "cols" ? c : r) = value.get<int64_t>();
    }
  }
  if (type != "resize") return std::nullopt;
  return std::pair{FitSize(c, cols, kCols), FitSize(r, rows, kRows)};
}

// One control message as a text message, within its own time limit; a failed
// write is left to the tasks to notice.
asio::awaitable<void> sendControl(WebSocket& ws, std::string_view type, int cols, int rows,
                                  std::string_view message, std::string_view fingerprint,
                                  bool recording) {
  nlohmann::ordered_json msg;
  msg["type"] = type;
  if (cols != 0) msg["cols"] = cols;
  if (rows != 0) msg["rows"] = rows;
  if (!message.empty()) msg["message"] = message;
  if (!fingerprint.empty()) msg["fingerprint"] = fingerprint;
  if (recording) msg["recording"] = true;
  std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    co_await ws.Write(true, text, kControlLimit);
  } catch (const Error&) {
  }
}

// The "error" message, then the close.
asio::awaitable<void> Refuse(WebSocket& ws, std::string_view message) {
  co_await sendControl(ws, "error", 0, 0, message, "", false);
  try {
    co_await ws.Close(kCloseNormal);
  } catch (const Error&) {
  }
}

// A read of the shell started now and awaited later: the next output is read
// while the previous one is being sent. The shell completes on the session's
// executor, where the task waits.
class ShellRead {
 public:
  explicit ShellRead(asio::any_io_executor ex) : s_(std::make_shared<State>(ex)) {}

  void Start(sshproxy::Shell::Output& out, std::span<char> buf) {
    s_->done = false;
    s_->pending = true;
    out.ReadSome(buf, [s = s_](std::exception_ptr err, size_t n) {
      s->err = err;
      s->n = n;
      s->done = true;
      s->wake.cancel();
    });
  }

  bool pending() const { return s_->pending; }

  asio::awaitable<size_t> Wait() {
    while (!s_->done) co_await s_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    s_->pending = false;
    if (s_->err) std::rethrow_exception(s_->err);
    co_return s_->n;
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool done = false, pending = false;
    std::exception_ptr err;
    size_t n = 0;
  };
  std::shared_ptr<State> s_;
};

// The shell completes on the task's executor; the task resumes there.
asio::awaitable<void> WriteShell(sshproxy::Shell::Input in, std::span<const char> data) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [in, data](auto handler) mutable {
        in.Write(data, [h = std::move(handler)](std::exception_ptr err) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), err]() mutable { std::move(h)(err); });
        });
      },
      asio::use_awaitable);
}

// Target to browser: each read of the shell leaves as one binary message. One
// read runs ahead into the second buffer while a message is sent; the one
// after waits until the browser's connection took that message.
asio::awaitable<void> OutputTask(std::shared_ptr<Relay> relay, std::shared_ptr<WebSocket> ws,
                                 sshproxy::Shell::Output out) {
  std::vector<char> bufs[2] = {std::vector<char>(kOutputChunk), std::vector<char>(kOutputChunk)};
  ShellRead read(co_await asio::this_coro::executor);
  int cur = 0;
  read.Start(out, bufs[cur]);
  while (true) {
    size_t n = 0;
    try {
      n = co_await read.Wait();
    } catch (const std::exception&) {
      relay->End(kEndTargetLost);
      break;
    }
    if (n == 0) {
      relay->End(kEndTargetDone);
      break;
    }
    if (relay->ended()) break;
    if (n >= kBulkChunk) co_await BulkTurn();
    std::span<const char> chunk(bufs[cur].data(), n);
    cur = 1 - cur;
    read.Start(out, bufs[cur]);
    relay->bytes_out += static_cast<int64_t>(n);
    relay->writer().Output(std::string_view(chunk.data(), chunk.size()));
    try {
      co_await ws->Write(false, chunk);
    } catch (const std::exception&) {
      relay->End(kEndBrowser);
      break;
    }
    co_await relay->Recorded();
  }
  // The read ahead lands in bufs: it ends when the handler closes the shell.
  if (read.pending()) {
    try {
      co_await read.Wait();
    } catch (const std::exception&) {
    }
  }
}

// Browser to target: keystrokes go to the shell's input; resizes to its
// terminal. The message's bytes stay in the WebSocket's buffer until the
// shell took them.
asio::awaitable<void> InputTask(std::shared_ptr<Relay> relay, std::shared_ptr<WebSocket> ws,
                                sshproxy::Shell& shell, int cols, int rows) {
  sshproxy::Shell::Input in = shell.Stdin();
  while (!relay->ended()) {
    WebSocket::Message msg;
    try {
      msg = co_await ws->Read();
    } catch (const std::exception&) {
      relay->End(kEndBrowser);
      break;
    }
    if (relay->ended()) break;
    if (msg.text) {
      if (auto size = ParseResize(msg.data, cols, rows)) {
        shell.Resize(size->first, size->second);
        relay->writer().Resize(size->first, size->second);
        co_await relay->Recorded();
      }
      continue;
    }
    relay->activity = true;
    relay->bytes_in += static_cast<int64_t>(msg.data.size());
    relay->writer().Input(std::string_view(msg.data.data(), msg.data.size()));
    co_await relay->Recorded();
    try {
      co_await WriteShell(in, msg.data);
    } catch (const std::exception&) {
      relay->End(kEndTargetLost);
      break;
    }
  }
}

}  // namespace

asio::awaitable<void> Server::handleSSHTerminal(Request& req, Response& res) {
  std::optional<store::Target> target = co_await loadAllowedTarget(req, res);
  if (!target) co_return;
  if (target->Protocol != "ssh") {
    writeError(res, 400, "cette cible n'est pas une cible SSH");
    co_return;
  }
  const int cols = QuerySize(req, "cols", kCols);
  const int rows = QuerySize(req, "rows", kRows);
  const WebSocketOptions options{.subprotocol = "", .read_limit = kMessageLimit};
  std::shared_ptr<WebSocket> ws = co_await Upgrade(req, res, options);
  if (!ws) co_return;
  struct DropOnExit {
    WebSocket& ws;
    ~DropOnExit() { ws.Drop(); }
  } drop{*ws};

  auto relay = Relay::Open(*this, req, *target, "ssh", co_await asio::this_coro::executor);
  // Checked from the upgrade on: a sign-out or a withdrawn right during the
  // dial ends the session as surely as later.
  relay->supervise([relay, ws](std::string_view reason) -> asio::awaitable<void> {
    co_await sendControl(*ws, "error", 0, 0,
                         reason == kEndAccessWithdrawn ? kAccessWithdrawn : kSignedOut, "", false);
    relay->End(reason);
  });
  co_await runTerminal(req, relay, ws, cols, rows);
  relay->End(kEndClosed);
  co_await relay->WaitTasks();
}

asio::awaitable<void> Server::runTerminal(Request& req, std::shared_ptr<Relay> relay,
                                          std::shared_ptr<WebSocket> ws, int cols, int rows) {
  const store::Target& target = relay->target();
  const auth::Identity& caller = identity(req);
  // A session the supervisor ended has been told why already.
  auto refuse = [&](std::string_view message) -> asio::awaitable<void> {
    if (relay->ended()) {
      try {
        co_await ws->Close(kCloseNormal);
      } catch (const Error&) {
      }
    } else {
      co_await Refuse(*ws, message);
    }
  };

  std::optional<Credentials> creds;
  try {
    creds = decryptCredentials(target);
  } catch (const std::exception& e) {
    log::Error("identifiants de la cible", {{"cible", target.Name}, {"err", e.what()}});
  }
  if (!creds) {
    co_await refuse(kCredentialsUnreadable);
    co_return;
  }

  std::optional<userLimiter::Slot> dialing = dials_.Take(caller.User.ID);
  if (!dialing) {
    co_await relay->AuditConnectFailed("ssh.connect_failed", kTooManyDials);
    co_await refuse(kTooManyDials);
    co_return;
  }
  std::optional<sshproxy::Client> client;
  std::string failure;
  bool mismatch = false;
  try {
    sshproxy::Context ctx{std::chrono::steady_clock::now() + kDialLimit, relay->stop_token()};
    client = co_await Blocking(Work::Peer, [&] {
      return sshproxy::Dial(ctx, target.Host, target.Port, target.HostKey, creds->Username,
                            creds->Password, creds->PrivateKey, creds->Passphrase);
    });
  } catch (const std::exception& e) {
    failure = e.what();
    mismatch = Is(e, sshproxy::ErrHostKeyMismatch);
  }
  creds.reset();
  if (!client) {
    co_await relay->AuditConnectFailed(mismatch ? "ssh.hostkey_mismatch" : "ssh.connect_failed",
                                       failure);
    co_await refuse(failure);
    co_return;
  }

  std::optional<sshproxy::Shell> shell;
  try {
    auto ex = co_await asio::this_coro::executor;
    shell = co_await Blocking(Work::Peer, [&] { return sshproxy::OpenShell(*client, cols, rows, ex); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  dialing.reset();

  if (shell && !relay->ended()) {
    std::function<asio::awaitable<void>()> close_sftp;
    co_await relay->StartAccessSession();
    bool recording = true;
    if (cfg_.RecordSessions) {
      recording::Header header{.Width = cols,
                               .Height = rows,
                               .Title = caller.User.Username + "@" + target.Name,
                               .Env = {{"TERM", "xterm-256color"}}};
      recording = co_await relay->startRecording([&](const std::string& path) {
        return recording::Create(path, relay->id(), auth_.Box(), cfg_.RecordInput, header);
      });
    }
    if (!recording) {
      co_await refuse(kRecordingRefused);
    } else {
      const nlohmann::json no_details = nlohmann::json::object();
      co_await relay->AuditStart(no_details);
      close_sftp = openSFTP(req, *client, target.Name, relay->id(), co_await asio::this_coro::executor);
      const std::string fingerprint = sshproxy::Fingerprint(target.HostKey);
      co_await sendControl(*ws, "connected", 0, 0, "", fingerprint,
                           static_cast<bool>(relay->writer()));
      relay->Spawn(OutputTask(relay, ws, shell->Stdout()));
      relay->Spawn(InputTask(relay, ws, *shell, cols, rows));
      co_await relay->WaitEnd();

      // Each side's pending operation fails: the shell's read as its channel
      // closes, the browser's read with the close.
      shell->Close();
      try {
        co_await ws->Close(kCloseNormal);
      } catch (const Error&) {
      }
      co_await relay->WaitTasks();
      relay->writer().Marker(relay->reason());
      co_await relay->Finish();
    }
    co_await relay->closeRecording();
    // The session's row is closed already: its SFTP work, even stuck, never
    // delays it.
    if (close_sftp) co_await close_sftp();
  } else {
    co_await refuse(failure);
  }
  shell.reset();
  co_await Blocking(Work::Peer, [&] { client.reset(); });
}

}  // namespace kiv::api
