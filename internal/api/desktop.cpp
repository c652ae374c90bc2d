// GET /api/targets/{id}/vnc: a remote desktop relayed to the browser's VNC
// viewer over a WebSocket of binary messages read as one byte stream. Towards
// the browser the server speaks RFB 3.8 with security type None, so the
// target's password never leaves the server; a session that cannot start is
// refused inside that opening, with a reason the viewer shows.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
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
#include "internal/rdp/rdp.h"
#include "internal/recording/recording.h"
#include "internal/transfer/transfer.h"
#include "internal/vncproxy/vncproxy.h"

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

constexpr size_t kMessageLimit = 1048576;
constexpr size_t kTargetChunk = 65536;
constexpr size_t kBrowserChunk = 32768;
constexpr auto kDialLimit = std::chrono::seconds(20);
constexpr int kCloseNormal = 1000;

constexpr SizeBounds kWidth{1280, 640, 3840};
constexpr SizeBounds kHeight{800, 480, 2160};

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

// One read of the target; 0 once the session ended with the reason.
asio::awaitable<size_t> ReadTarget(std::shared_ptr<Relay> relay, vncproxy::Stream& target,
                                   std::span<char> buf) {
  try {
    co_return co_await target.ReadSome(buf);
  } catch (const std::exception& e) {
    relay->End(Is(e, vncproxy::ErrClosed) ? kEndTargetDone : kEndTargetLost);
  }
  co_return 0;
}

// One message to the browser; false once the session ended.
asio::awaitable<bool> SendBrowser(std::shared_ptr<Relay> relay, vncproxy::Stream& browser,
                                  std::span<const char> data) {
  try {
    co_await browser.Write(data);
    co_return true;
  } catch (const std::exception&) {
    relay->End(kEndBrowser);
  }
  co_return false;
}

// Target to browser: each read leaves as one binary message and one frame of
// the recording; the first bytes are the target's ServerInit. With a filter
// (a VNC desktop whose clipboard is off), what leaves is what the filter
// passes, the same to the browser and to the recording. The next read runs
// while a message goes out; a failure on either side ends the session,
// which closes the other.
asio::awaitable<void> TargetTask(std::shared_ptr<Relay> relay, vncproxy::Stream& target,
                                 vncproxy::Stream& browser,
                                 std::unique_ptr<vncproxy::TargetFilter> filter) {
  using namespace asio::experimental::awaitable_operators;
  constexpr size_t kRoom = vncproxy::TargetFilter::kRoom;
  std::vector<char> bufs[2] = {std::vector<char>(kRoom + kTargetChunk),
                               std::vector<char>(kRoom + kTargetChunk)};
  auto read = [&](int i) { return ReadTarget(relay, target, std::span(bufs[i]).subspan(kRoom)); };
  int cur = 0;
  size_t n = co_await read(cur);
  while (n > 0 && !relay->ended()) {
    if (n >= kBulkChunk) co_await BulkTurn();
    std::span<const char> chunk(bufs[cur].data() + kRoom, n);
    if (filter) {
      try {
        chunk = filter->Pass(std::span(bufs[cur].data(), kRoom + n));
      } catch (const std::exception& e) {
        log::Warn("relais VNC", {{"err", e.what()}});
        relay->End(kEndTargetLost);
        break;
      }
    }
    cur = 1 - cur;
    if (chunk.empty()) {
      n = co_await read(cur);
      continue;
    }
    relay->bytes_out += static_cast<int64_t>(chunk.size());
    relay->writer().Frame(std::string_view(chunk.data(), chunk.size()));
    auto [sent, next] = co_await (SendBrowser(relay, browser, chunk) && read(cur));
    if (!sent) break;
    n = next;
    co_await relay->Recorded();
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
                                          vncproxy::Stream& browser, vncproxy::PixelSize& pixels) {
  Relay* r = relay.get();
  vncproxy::OnForward forwarded = [r](size_t n) {
    r->activity = true;
    r->bytes_in += static_cast<int64_t>(n);
  };
  try {
    co_await vncproxy::RelayWithoutClipboard(target, browser, std::move(forwarded), pixels);
  } catch (const std::exception& e) {
    if (!Is(e, vncproxy::ErrClosed)) log::Warn("relais VNC", {{"err", e.what()}});
  }
  relay->End(kEndBrowser);
}

// The bridge's pipes as a Stream on the session's executor. The descriptors
// are copies: CloseDescriptors lets go of them so that the bridge's Close
// then ends its input.
class BridgeStream final : public vncproxy::Stream {
 public:
  BridgeStream(asio::any_io_executor ex, std::unique_ptr<rdp::Conn> conn)
      : conn_(std::move(conn)), out_(ex), in_(ex) {
    int out = dup(conn_->output_fd());
    int in = dup(conn_->input_fd());
    if (out < 0 || in < 0) {
      int e = errno;
      if (out >= 0) close(out);
      if (in >= 0) close(in);
      throw Error(std::string("passerelle RDP : ") + std::strerror(e));
    }
    out_.assign(out);
    in_.assign(in);
  }

  asio::awaitable<size_t> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await out_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) throw Failure(ec);
    co_return n;
  }

  asio::awaitable<void> Write(std::span<const char> data) override {
    auto [ec, n] = co_await asio::async_write(in_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) throw Failure(ec);
  }

  void CloseDescriptors() {
    boost::system::error_code ignored;
    out_.close(ignored);
    in_.close(ignored);
  }
  rdp::Conn& conn() { return *conn_; }

 private:
  static Error Failure(const boost::system::error_code& ec) {
    namespace e = asio::error;
    if (ec == e::eof || ec == e::operation_aborted || ec == e::bad_descriptor ||
        ec == e::broken_pipe) {
      return Error(vncproxy::ErrClosed);
    }
    return Error("passerelle RDP : " + ec.message());
  }

  std::unique_ptr<rdp::Conn> conn_;
  asio::posix::stream_descriptor out_, in_;
};

// The target side of a session: a VNC server's connection or the bridge.
struct TargetConn {
  std::unique_ptr<vncproxy::TcpStream> tcp;
  std::unique_ptr<BridgeStream> bridge;

  vncproxy::Stream& stream() {
    if (tcp) return *tcp;
    return *bridge;
  }
  // Ends the connection; for the bridge, stops the child. Twice does nothing.
  asio::awaitable<void> Close() {
    if (tcp) tcp->Close();
    if (bridge) {
      bridge->CloseDescriptors();
      rdp::Conn& c = bridge->conn();
      co_await Blocking(Work::Peer, [&c] { c.Close(); });
    }
  }
};

// The supervisor's verdict: nothing is said to the viewer, the session ends.
asio::awaitable<void> EndSession(std::shared_ptr<Relay> relay, std::string_view reason) {
  relay->End(reason);
  co_return;
}

// Until the browser's opening is done, the WebSocket is cut when the session
// ends (a sign-out, a withdrawn right, a stop) or the opening outlasts its
// limit, so that a viewer that stalls in the handshake holds nothing.
asio::awaitable<void> GuardOpening(std::shared_ptr<Relay> relay, std::shared_ptr<WebSocket> ws,
                                   std::shared_ptr<bool> opened, std::chrono::milliseconds limit) {
  bool timed_out = co_await relay->Sleep(limit);
  if (*opened) co_return;
  if (timed_out) relay->End(kEndBrowser);
  ws->Drop();
}

// The session once the target is reached: its row, its recording, the
// browser's opening, the two copy tasks and the supervisor, then its end.
asio::awaitable<void> RunDesktop(Server& srv, std::shared_ptr<Relay> relay,
                                 std::shared_ptr<WebSocket> ws, BrowserStream& browser,
                                 TargetConn& conn, transfer::Session* folder,
                                 const std::string& title, bool& opened) {
  const config::Config& cfg = srv.cfg();
  co_await relay->StartAccessSession();
  if (folder != nullptr) folder->AccessID = relay->id();
  if (cfg.RecordVNC) {
    recording::VNCHeader header{.Timestamp = 0, .Title = title};
    const secure::Box& box = srv.auth().Box();
    bool recording = co_await relay->startRecording([&](const std::string& path) {
      return recording::CreateVNC(path, relay->id(), box, header);
    });
    if (!recording) {
      co_await vncproxy::RejectClient(browser, std::string(kRecordingRefused));
      co_return;
    }
  }

  bool accepted = false;
  try {
    co_await vncproxy::AcceptClient(browser);
    accepted = !relay->ended();
  } catch (const std::exception& e) {
    log::Warn("poignée de main VNC avec le navigateur", {{"err", e.what()}});
  }
  opened = accepted;
  if (!accepted) {
    relay->End(kEndBrowser);
    co_await relay->WaitTasks();
    if (relay->id() != 0) {
      const int64_t id = relay->id();
      try {
        co_await Blocking(Work::Store, [&] { srv.st().EndAccessSession(id, relay->reason(), 0, 0); });
      } catch (const std::exception& e) {
        log::Error("clôture de la session d'accès", {{"session", id}, {"err", e.what()}});
      }
    }
    co_await relay->closeRecording();
    co_return;
  }

  nlohmann::json details = nlohmann::json::object();
  details["clipboard"] = cfg.Clipboard;
  details["file_transfer"] = folder != nullptr;
  co_await relay->AuditStart(details);

  // Without clipboard, a VNC target's clipboard is cut out of its stream as
  // well as the browser's; the bridge of an RDP target has no clipboard then.
  vncproxy::Stream& target = conn.stream();
  vncproxy::PixelSize pixels;
  if (relay->proto() == "vnc" && !cfg.Clipboard) {
    relay->Spawn(
        TargetTask(relay, target, browser, std::make_unique<vncproxy::TargetFilter>(pixels)));
    relay->Spawn(FilteredBrowserTask(relay, target, browser, pixels));
  } else {
    relay->Spawn(TargetTask(relay, target, browser, nullptr));
    relay->Spawn(BrowserTask(relay, target, browser));
  }
  co_await relay->WaitEnd();

  // Each side's pending read fails: the target's as it closes, the
  // browser's with the close.
  co_await conn.Close();
  try {
    co_await ws->Close(kCloseNormal);
  } catch (const Error&) {
  }
  co_await relay->WaitTasks();
  co_await relay->Finish();
  co_await relay->closeRecording();
}

}  // namespace

asio::awaitable<std::unique_ptr<vncproxy::Stream>> Server::dialRDP(std::stop_token stop,
                                                                  const rdp::Params& params) {
  const std::string program = rdp::Bridge(cfg_.RDPBridge);
  std::unique_ptr<rdp::Conn> conn =
      co_await Blocking(Work::Peer, [&] { return rdp::Start(stop, program, params); });
  auto bridge =
      std::make_unique<BridgeStream>(co_await asio::this_coro::executor, std::move(conn));
  std::string failure;
  try {
    co_await vncproxy::Handshake(*bridge);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    TargetConn closing{nullptr, std::move(bridge)};
    co_await closing.Close();
    throw Error("passerelle RDP : " + failure);
  }
  co_return bridge;
}

asio::awaitable<std::shared_ptr<transfer::Session>> Server::openTransfer(
    const Request& req, const std::string& target_name) {
  transfer::Manager* xfer = transfers();
  const std::string id = req.Query("t");
  if (xfer == nullptr || !transfer::ValidID(id)) co_return nullptr;
  const int64_t user = identity(req).User.ID;
  try {
    co_return co_await Blocking(Work::Disk, [&] { return xfer->Open(id, user, target_name); });
  } catch (const std::exception& e) {
    log::Warn("dossier de transfert", {{"err", e.what()}});
  }
  co_return nullptr;
}

asio::awaitable<void> Server::handleVNC(Request& req, Response& res) {
  std::optional<store::Target> target = co_await loadAllowedTarget(req, res);
  if (!target) co_return;
  if (target->Protocol != "vnc" && target->Protocol != "rdp") {
    writeError(res, 400, "cette cible n'est pas un bureau à distance");
    co_return;
  }
  const int width = QuerySize(req, "w", kWidth);
  const int height = QuerySize(req, "h", kHeight);
  const WebSocketOptions options{.subprotocol = "binary", .read_limit = kMessageLimit};
  std::shared_ptr<WebSocket> ws = co_await Upgrade(req, res, options);
  if (!ws) co_return;
  struct DropOnExit {
    WebSocket& ws;
    ~DropOnExit() { ws.Drop(); }
  } drop{*ws};

  auto relay = Relay::Open(*this, req, *target, target->Protocol, co_await asio::this_coro::executor);
  // Checked from the upgrade on, the opening included.
  relay->supervise([relay](std::string_view reason) { return EndSession(relay, reason); });
  auto opened = std::make_shared<bool>(false);
  relay->Spawn(GuardOpening(relay, ws, opened, relays().periods.opening));
  co_await runDesktop(req, relay, ws, width, height, *opened);
  relay->End(kEndClosed);
  co_await relay->WaitTasks();
}

asio::awaitable<void> Server::runDesktop(Request& req, std::shared_ptr<Relay> relay,
                                         std::shared_ptr<WebSocket> ws, int width, int height,
                                         bool& opened) {
  const store::Target& target = relay->target();
  const auth::Identity& caller = identity(req);
  const std::string& proto = relay->proto();
  BrowserStream browser(ws);
  // A session ended meanwhile is cut off without a word.
  auto refuse = [&](std::string reason) -> asio::awaitable<void> {
    if (!relay->ended()) co_await vncproxy::RejectClient(browser, std::move(reason));
  };

  std::optional<Credentials> creds;
  try {
    creds = decryptCredentials(target);
  } catch (const std::exception& e) {
    log::Error("identifiants de la cible", {{"cible", target.Name}, {"err", e.what()}});
  }
  if (!creds) {
    co_await refuse(std::string(kCredentialsUnreadable));
    co_return;
  }

  std::optional<userLimiter::Slot> dialing = dials_.Take(caller.User.ID);
  if (!dialing) {
    co_await relay->AuditConnectFailed(proto + ".connect_failed", kTooManyDials);
    co_await refuse(std::string(kTooManyDials));
    co_return;
  }

  std::shared_ptr<transfer::Session> folder;
  if (proto == "rdp") folder = co_await openTransfer(req, target.Name);

  TargetConn conn;
  std::string failure;
  bool mismatch = false;
  try {
    if (proto == "rdp") {
      rdp::Params params{.Host = target.Host,
                         .Port = target.Port,
                         .Username = creds->Username,
                         .Password = creds->Password,
                         .Width = width,
                         .Height = height,
                         .Fingerprint = target.HostKey,
                         .Layout = target.Layout,
                         .Title = caller.User.Username + " → " + target.Name,
                         .Clipboard = cfg_.Clipboard,
                         .DriveDir = folder ? folder->Dir : "",
                         .DriveMaxMB = folder ? cfg_.TransferMaxMB : 0};
      std::unique_ptr<vncproxy::Stream> bridge = co_await dialRDP(relay->stop_token(), params);
      explicit_bzero(params.Password.data(), params.Password.size());
      conn.bridge.reset(static_cast<BridgeStream*>(bridge.release()));
    } else {
      conn.tcp = co_await vncproxy::DialAndAuth(std::chrono::steady_clock::now() + kDialLimit,
                                                relay->stop_token(), target.Host, target.Port,
                                                creds->Password);
    }
  } catch (const std::exception& e) {
    failure = e.what();
    mismatch = Is(e, rdp::ErrCertMismatch);
  }
  creds.reset();
  dialing.reset();

  if (!conn.tcp && !conn.bridge) {
    std::string event = proto + ".connect_failed";
    if (mismatch) event = "rdp.cert_mismatch";
    co_await relay->AuditConnectFailed(event, failure);
    co_await refuse(failure);
  } else if (!relay->ended()) {
    const std::string title = caller.User.Username + "@" + target.Name;
    co_await RunDesktop(*this, relay, ws, browser, conn, folder.get(), title, opened);
  }
  co_await conn.Close();
  if (folder) {
    transfer::Manager* xfer = transfers();
    co_await Blocking(Work::Disk, [&] { xfer->Close(folder); });
  }
}

}  // namespace kiv::api
