// The only file that knows Beast's WebSocket stream.
#include "internal/http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/http/respond.h"
#include "internal/http/upgrade.h"

namespace kiv::http {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
// Errors come back as values instead of exceptions, so that Fail can word them and Send can pass
// its turn on before it throws.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

constexpr auto kCloseLimit = std::chrono::seconds(5);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// The longest Sec-WebSocket-Key that Beast takes (a well-formed one has 24).
constexpr size_t kMaxKeySize = 24;

// Upgrade tells these two apart to choose between 400 and 426.
const Sentinel ErrNotHandshake{"requête d'ouverture de WebSocket invalide"};
const Sentinel ErrVersion{"version du protocole WebSocket non prise en charge (13 attendue)"};

// Whether the comma-separated header value lists token.
bool Offers(std::string_view list, std::string_view token) {
  // Walks the list by views, without copies. For "a, b" and token "b", the first pass drops "a,",
  // the second trims the space and matches. The comparison is exact, case included.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// A regular close gets wording of its own, since Beast reports it as an error like a broken
// connection.
[[noreturn]] void Fail(std::string_view what, const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) throw Error(std::string(what) + " : WebSocket fermé");
  throw Error(std::string(what) + " : " + ec.message());
}

// One implementation for plain and TLS streams, which it refers to but does not own. Objects must
// be made by make_shared: Deadline reaches them through weak_from_this, which would otherwise be
// empty and leave the limits without effect.
template <class Stream>
class BeastWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BeastWebSocket<Stream>> {
 public:
  explicit BeastWebSocket(Stream& stream) : ws_(stream) {}

  asio::awaitable<void> Accept(const UpgradeRequest& req, const WebSocketOptions& options,
                               const Headers& answer) {
    // Only the handshake is timed by Beast. With no idle limit and no pings, a quiet session stays
    // open; later limits come from Deadline.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    std::string subprotocol;
    // A browser fails the connection when the answer names a subprotocol it did not offer, so
    // without a match none is sent.
    if (!options.subprotocol.empty() &&
        Offers(req[beast::http::field::sec_websocket_protocol], options.subprotocol)) {
      subprotocol = options.subprotocol;
    }
    ws_.set_option(websocket::stream_base::decorator(
        [answer, subprotocol](websocket::response_type& res) {
          for (const auto& [name, value] : answer) res.set(name, value);
          if (!subprotocol.empty()) res.set(beast::http::field::sec_websocket_protocol, subprotocol);
          // Beast names itself here unless the field is set; set empty, it names nothing.
          res.set(beast::http::field::server, "");
        }));
    ws_.read_message_max(options.read_limit);
    // Each message leaves in one gathered write instead of 4 KiB frames.
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(req, use);
    if (ec) Fail("ouverture du WebSocket", ec);
  }

  asio::awaitable<Message> Read() override {
    // Discards the previous message only now, which is why its span stays valid until this call.
    // The buffer is shared by all reads, so two must not overlap.
    in_.consume(in_.size());
    auto [ec, n] = co_await ws_.async_read(in_, use);
    if (ec) Fail("lecture du WebSocket", ec);
    co_return Message{ws_.got_text(),
                      std::span<const char>(static_cast<const char*>(in_.cdata().data()), n)};
  }

  asio::awaitable<void> Write(bool text, std::span<const char> data) override {
    co_await Send(text, data);
  }

  asio::awaitable<void> Write(bool text, std::span<const char> data,
                              std::chrono::steady_clock::duration limit) override {
    // Starts before Send, so the limit also covers the time spent waiting behind other writers.
    Deadline deadline(*this, limit);
    co_await Send(text, data);
  }

  asio::awaitable<void> Close(int code) override {
    // The close does not queue in Send: Beast allows one beside a pending read and write. The
    // limit covers a browser that never answers.
    Deadline deadline(*this, kCloseLimit);
    websocket::close_reason reason(static_cast<websocket::close_code>(code));
    auto [ec] = co_await ws_.async_close(reason, use);
    if (ec) Fail("fermeture du WebSocket", ec);
  }

  // Closes the socket beneath any TLS layer, with no close frame or TLS goodbye to wait for. The
  // ignored error makes a second call harmless.
  void Drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Drops the connection when the operation guarded has not ended by the limit.
  class Deadline {
   public:
    Deadline(BeastWebSocket& ws, std::chrono::steady_clock::duration limit)
        : timer_(ws.ws_.get_executor(), limit), done_(std::make_shared<bool>(false)) {
      // The handler may outlive both this guard and the WebSocket, so it holds only a weak pointer
      // and a share of the flag. Cancelling cannot recall a handler already queued by an expired
      // timer; that one arrives without an error, and the flag is what stops it from dropping a
      // connection whose operation ended in time.
      timer_.async_wait([weak = ws.weak_from_this(), done = done_](boost::system::error_code ec) {
        if (ec || *done) return;
        if (auto ws = weak.lock()) ws->Drop();
      });
    }
    ~Deadline() {
      *done_ = true;
      timer_.cancel();
    }

   private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> done_;
  };

  // Whole messages one at a time: a writer waits its turn in arrival order.
  asio::awaitable<void> Send(bool text, std::span<const char> data) {
    if (writing_) {
      // Never expires by itself: cancelling it is the wake-up. The queue may hold its address
      // because the timer lives in this coroutine's suspended frame.
      asio::steady_timer turn(ws_.get_executor(), asio::steady_timer::time_point::max());
      waiting_.push_back(&turn);
      co_await turn.async_wait(use);  // handed the turn by the writer before
    }
    writing_ = true;
    // Set only once the turn is held; earlier, it could change the type of the message another
    // writer is about to send.
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use);
    // With A writing and B and C queued, A's end wakes B and leaves writing_ true, so a D arriving
    // before B resumes lines up behind C. This comes before the error check: a failed writer that
    // threw first would leave the rest waiting forever.
    if (waiting_.empty()) {
      writing_ = false;
    } else {
      waiting_.front()->cancel();
      waiting_.pop_front();
    }
    if (ec) Fail("écriture vers le WebSocket", ec);
  }

  websocket::stream<Stream&> ws_;
  beast::flat_buffer in_;
  bool writing_ = false;
  std::deque<asio::steady_timer*> waiting_;
};

template <class Stream>
asio::awaitable<std::shared_ptr<WebSocket>> Accept(Stream& stream, const UpgradeRequest& req,
                                                   const WebSocketOptions& options,
                                                   const Headers& answer) {
  // Owned by a shared_ptr before the handshake; if that throws, the object goes with it and the
  // caller gets none.
  auto ws = std::make_shared<BeastWebSocket<Stream>>(stream);
  co_await ws->Accept(req, options, answer);
  co_return ws;
}

}  // namespace

void CheckUpgrade(const UpgradeRequest& req) {
  // Token lists are matched without regard to case, so "keep-alive, Upgrade" passes for "upgrade".
  auto lists = [&](beast::http::field f, std::string_view token) {
    auto it = req.find(f);
    return it != req.end() && beast::http::token_list{it->value()}.exists(token);
  };
  auto key = req.find(beast::http::field::sec_websocket_key);
  if (req.version() != 11 || req.method() != beast::http::verb::get || req.find(beast::http::field::host) == req.end() ||
      !lists(beast::http::field::connection, "upgrade") || !lists(beast::http::field::upgrade, "websocket") ||
      key == req.end() || key->value().size() > kMaxKeySize) {
    throw Error(ErrNotHandshake);
  }
  // Checked last, so that a request that is no handshake at all gets 400 rather than 426.
  if (req[beast::http::field::sec_websocket_version] != "13") throw Error(ErrVersion);
}

asio::awaitable<std::shared_ptr<WebSocket>> AcceptWebSocket(beast::tcp_stream& stream,
                                                             const UpgradeRequest& req,
                                                             const WebSocketOptions& options,
                                                             const Headers& answer) {
  // Passes the references on without copying, so the arguments must live until the awaitable has
  // ended.
  return Accept(stream, req, options, answer);
}

asio::awaitable<std::shared_ptr<WebSocket>> AcceptWebSocket(
    beast::ssl_stream<beast::tcp_stream&>& stream, const UpgradeRequest& req,
    const WebSocketOptions& options, const Headers& answer) {
  return Accept(stream, req, options, answer);
}

asio::awaitable<std::shared_ptr<WebSocket>> Upgrade(Request& req, Response& res,
                                                     const WebSocketOptions& options) {
  std::string_view origin = req.headers.Get("Origin");
  // Clients other than browsers often send no Origin, and they pass. One whose host cannot be read
  // is refused like a foreign one.
  if (!origin.empty()) {
    auto host = URLHost(origin);
    if (!host || *host != req.headers.Get("Host")) {
      writeError(res, 403, "origine refusée");
      co_return nullptr;
    }
  }
  std::shared_ptr<WebSocket> ws;
  try {
    ws = co_await req.conn->TakeOver(options, res.headers);
  } catch (const Error& e) {
    if (Is(e, ErrVersion)) {
      // Tells the client which version to retry with.
      res.headers.Set("Sec-WebSocket-Version", "13");
      writeError(res, 426, e.what());
    } else if (Is(e, ErrNotHandshake)) {
      writeError(res, 400, e.what());
    } else {
      // Other failures are only logged and write nothing to res; ws is still null, which tells the
      // handler to return.
      log::Warn("ouverture du WebSocket refusée", {{"err", e.what()}});
    }
  }
  co_return ws;
}

}  // namespace kiv::http
