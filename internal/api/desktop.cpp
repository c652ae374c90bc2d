// GET /api/targets/{id}/vnc: a remote desktop relayed to the browser's VNC
// viewer over a WebSocket of binary messages read as one byte stream. Towards
// the browser the server speaks RFB 3.8 with security type None, so the
// target's password never leaves the server; a session that cannot start is
// refused inside that opening, with a reason the viewer shows.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/api/blocking.h"
#include "internal/api/relay.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/targets.h"
#include "internal/api/websocket.h"
#include "internal/auth/auth.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/rdp/rdp.h"
#include "internal/recording/recording.h"
#include "internal/vncproxy/vncproxy.h"

namespace kiv::api {
namespace {

constexpr size_t kMessageLimit = 1048576;
constexpr size_t kTargetChunk = 65536;
constexpr size_t kBrowserChunk = 32768;
constexpr auto kDialLimit = std::chrono::seconds(20);
constexpr int kCloseNormal = 1000;

// The browser's side as a byte stream: each write is one binary message; the
// payloads of the browser's binary messages are read one after the other. A
// text message, or a WebSocket that is gone, ends the stream.
class BrowserStream final : public vncproxy::Stream {
 public:
  explicit BrowserStream(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}

  asio::awaitable<size_t> ReadSome(std::span<char> buf) override {
    while (pending_.empty()) {
      WebSocket::Message msg;
      try {
        msg = co_await ws_->Read();
      } catch (const std::exception&) {
        throw Error(vncproxy::ErrClosed);
      }
      if (msg.text) throw Error("message texte inattendu du navigateur");
      pending_ = msg.data;
    }
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    co_return n;
  }

  asio::awaitable<void> Write(std::span<const char> data) override {
    try {
      co_await ws_->Write(false, data);
    } catch (const std::exception&) {
      throw Error(vncproxy::ErrClosed);
    }
  }

 private:
  std::shared_ptr<WebSocket> ws_;
  std::span<const char> pending_;  // the rest of the last message, valid until the next Read
};

// Target to browser: each read leaves as one binary message and one frame of
// the recording; the first bytes are the target's ServerInit.
asio::awaitable<void> TargetTask(std::shared_ptr<Relay> relay, vncproxy::Stream& target,
                                 vncproxy::Stream& browser) {
  std::vector<char> buf(kTargetChunk);
  while (!relay->ended()) {
    size_t n = 0;
    try {
      n = co_await target.ReadSome(buf);
    } catch (const std::exception& e) {
      relay->End(Is(e, vncproxy::ErrClosed) ? kEndTargetDone : kEndTargetLost);
      break;
    }
    if (relay->ended()) break;
    std::span<const char> chunk(buf.data(), n);
    relay->bytes_out += static_cast<int64_t>(n);
    relay->writer().Frame(std::string_view(chunk.data(), chunk.size()));
    try {
      co_await browser.Write(chunk);
    } catch (const std::exception&) {
      relay->End(kEndBrowser);
      break;
    }
  }
}

// Browser to target, unchanged.
asio::awaitable<void> BrowserTask(std::shared_ptr<Relay> relay, vncproxy::Stream& target,
                                  vncproxy::Stream& browser) {
  std::vector<char> buf(kBrowserChunk);
  while (!relay->ended()) {
    size_t n = 0;
    try {
      n = co_await browser.ReadSome(buf);
    } catch (const std::exception&) {
      relay->End(kEndBrowser);
      break;
    }
    if (relay->ended()) break;
    relay->activity = true;
    relay->bytes_in += static_cast<int64_t>(n);
    try {
      co_await target.Write(std::span<const char>(buf.data(), n));
    } catch (const std::exception&) {
      relay->End(kEndTargetLost);
      break;
    }
  }
}

// Browser to target through the clipboard filter.
asio::awaitable<void> FilteredBrowserTask(std::shared_ptr<Relay> relay, vncproxy::Stream& target,
                                          vncproxy::Stream& browser) {
  Relay* r = relay.get();
  vncproxy::OnForward forwarded = [r](size_t n) {
    r->activity = true;
    r->bytes_in += static_cast<int64_t>(n);
  };
  try {
    co_await vncproxy::RelayWithoutClipboard(target, browser, std::move(forwarded));
  } catch (const std::exception& e) {
    if (!Is(e, vncproxy::ErrClosed)) log::Warn("relais VNC", {{"err", e.what()}});
  }
  relay->End(kEndBrowser);
}

// The supervisor's verdict: nothing is said to the viewer, the session ends.
asio::awaitable<void> EndSession(std::shared_ptr<Relay> relay, std::string_view reason) {
  relay->End(reason);
  co_return;
}

}  // namespace

asio::awaitable<void> Server::handleVNC(Request& req, Response& res) {
  std::optional<store::Target> target = co_await loadAllowedTarget(req, res);
  if (!target) co_return;
  if (target->Protocol != "vnc" && target->Protocol != "rdp") {
    writeError(res, 400, "cette cible n'est pas un bureau à distance");
    co_return;
  }
  const WebSocketOptions options{.subprotocol = "binary", .read_limit = kMessageLimit};
  std::shared_ptr<WebSocket> ws = co_await Upgrade(req, res, options);
  if (!ws) co_return;
  struct DropOnExit {
    WebSocket& ws;
    ~DropOnExit() { ws.Drop(); }
  } drop{*ws};

  const auth::Identity& caller = identity(req);
  const std::string proto = target->Protocol;
  auto relay = Relay::Open(*this, req, *target, proto, co_await asio::this_coro::executor);
  BrowserStream browser(ws);

  std::optional<Credentials> creds;
  try {
    creds = decryptCredentials(*target);
  } catch (const std::exception& e) {
    log::Error("identifiants de la cible", {{"cible", target->Name}, {"err", e.what()}});
  }
  if (!creds) {
    co_await vncproxy::RejectClient(browser, std::string(kCredentialsUnreadable));
    co_return;
  }

  std::unique_ptr<vncproxy::TcpStream> conn;
  std::string failure;
  try {
    if (proto == "rdp") {
      rdp::Bridge(cfg_.RDPBridge);
      throw Error("passerelle RDP : lancement non pris en charge par ce serveur");
    }
    conn = co_await vncproxy::DialAndAuth(std::chrono::steady_clock::now() + kDialLimit,
                                          relay->stop_token(), target->Host,
                                          static_cast<int>(target->Port), creds->Password);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  creds.reset();
  if (!conn) {
    co_await relay->AuditConnectFailed(proto + ".connect_failed", failure);
    co_await vncproxy::RejectClient(browser, failure);
    co_return;
  }
  struct CloseOnExit {
    vncproxy::TcpStream& s;
    ~CloseOnExit() { s.Close(); }
  } close_target{*conn};

  co_await relay->StartAccessSession();
  if (cfg_.RecordVNC) {
    recording::VNCHeader header{.Timestamp = 0,
                                .Title = caller.User.Username + "@" + target->Name};
    bool recording = co_await relay->startRecording([&](const std::string& path) {
      return recording::CreateVNC(path, relay->id(), auth_.Box(), header);
    });
    if (!recording) {
      co_await vncproxy::RejectClient(browser, std::string(kRecordingRefused));
      co_return;
    }
  }

  bool accepted = false;
  try {
    co_await vncproxy::AcceptClient(browser);
    accepted = true;
  } catch (const std::exception& e) {
    log::Warn("poignée de main VNC avec le navigateur", {{"err", e.what()}});
  }
  if (!accepted) {
    relay->End(kEndBrowser);
    co_await relay->WaitTasks();
    if (relay->id() != 0) {
      const int64_t id = relay->id();
      try {
        co_await Blocking([&] { st_.EndAccessSession(id, kEndBrowser, 0, 0); });
      } catch (const std::exception& e) {
        log::Error("clôture de la session d'accès", {{"session", id}, {"err", e.what()}});
      }
    }
    co_await relay->closeRecording();
    co_return;
  }

  nlohmann::json details = nlohmann::json::object();
  details["clipboard"] = cfg_.Clipboard;
  details["file_transfer"] = false;
  co_await relay->AuditStart(details);

  relay->Spawn(TargetTask(relay, *conn, browser));
  if (!cfg_.Clipboard) {
    relay->Spawn(FilteredBrowserTask(relay, *conn, browser));
  } else {
    relay->Spawn(BrowserTask(relay, *conn, browser));
  }
  relay->supervise([relay](std::string_view reason) { return EndSession(relay, reason); });
  co_await relay->WaitEnd();

  // Each side's pending read fails: the target's as its socket closes, the
  // browser's with the close.
  conn->Close();
  try {
    co_await ws->Close(kCloseNormal);
  } catch (const Error&) {
  }
  co_await relay->WaitTasks();
  co_await relay->Finish();
  co_await relay->closeRecording();
}

}  // namespace kiv::api
