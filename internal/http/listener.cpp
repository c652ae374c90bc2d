// The only file of the HTTP layer that knows Beast's streams and parsers.
#include "internal/http/listener.h"

#include <poll.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>
#include <mutex>
#include <set>

#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/http/blocking.h"
#include "internal/http/content.h"
#include "internal/http/request_head.h"
#include "internal/http/respond.h"
#include "internal/http/upgrade.h"

namespace kiv::http {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// A body left unread by its handler is skipped up to this size to keep the
// connection; beyond it the connection is closed.
constexpr size_t kDrainLimit = 256 << 10;
constexpr size_t kChunk = 64 << 10;
// A streamed answer's pieces (downloads): each is one turn between its source
// and the socket.
constexpr size_t kSourceChunk = 256 << 10;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives host
// "::1", once the brackets are off, and port "8080". An empty host, as in ":8080", resolves to the
// IPv6 wildcard, which the constructor opens to IPv4 clients as well.
tcp::endpoint ResolveListen(asio::io_context& ioc, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw Error("adresse d'écoute invalide : " + address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = host.empty()
                     ? resolver.resolve(tcp::v6(), "", port, tcp::resolver::passive, ec)
                     : resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw Error("adresse d'écoute invalide : " + address + " : " + ec.message());
  }
  // A name such as localhost listens on its IPv4 address when it has one.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

// One connection's state shared with Shutdown; touched only on its strand.
struct ConnState {
  asio::any_io_executor exec;
  // True while only a request's first bytes or the TLS handshake are awaited: cancelling then
  // loses no request in progress.
  bool idle = false;
  std::function<void()> cancel;
};

}  // namespace

// Held jointly by the Listener, Serve, Shutdown and each connection's completion handler, so that
// it outlives a destroyed Listener while connections run. The mutex guards conns alone; stopping
// and active are atomic because connections on different strands use them at the same time.
struct Listener::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& ioc, ListenerOptions opts, HandlerFunc handler)
      : ioc(ioc), opts(std::move(opts)), handler(std::move(handler)), acceptor(ioc) {}

  asio::io_context& ioc;
  ListenerOptions opts;
  HandlerFunc handler;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};  // requests between their first byte and their answer
  std::mutex mu;
  std::set<std::shared_ptr<ConnState>> conns;

  asio::awaitable<void> Run(tcp::socket socket);
  // The strand matters without the option too: several threads may run ioc, and a connection's
  // stream and ConnState have no lock of their own.
  asio::any_io_executor ConnectionExecutor() {
    if (opts.connection_executor) return opts.connection_executor();
    return asio::make_strand(ioc);
  }
  Headers FrameHeaders(std::string_view path) const {
    Headers h;
    if (opts.frame_headers) opts.frame_headers(path, h);
    return h;
  }
  template <class Stream>
  asio::awaitable<void> Session(std::shared_ptr<Stream> stream, std::shared_ptr<ConnState> st);
};

namespace {

// The body of the request being served, read on demand through the parser.
template <class Stream>
class BodyConn final : public Connection {
 public:
  // Keeps references to the parser and buffer, so it must not outlive the turn of Session's loop
  // that made it. A request without a body is done from the start, and ReadBody then returns 0
  // without touching the socket.
  BodyConn(Stream& stream, beast::flat_buffer& buf, GuardedParser<beast::http::empty_body>& header,
           std::function<void()> on_takeover)
      : stream_(stream), buf_(buf), header_(header), on_takeover_(std::move(on_takeover)) {
    expect_continue_ = beast::iequals(header.get()[beast::http::field::expect], "100-continue");
    done_ = header.is_done();
  }

  // The first call sends "100 Continue" if the client waits for it and turns the header parser
  // into a body parser; later calls go straight to reading. An empty out also returns 0, which
  // then does not mean that the body has ended.
  asio::awaitable<size_t> ReadBody(std::span<char> out) override {
    if (done_ || out.empty()) co_return 0;
    if (!body_) {
      if (expect_continue_) {
        beast::http::response<beast::http::empty_body> cont{beast::http::status::continue_, header_.get().version()};
        auto [ec, n] = co_await beast::http::async_write(stream_, cont, use);
        if (ec) Fail(ec);
      }
      continued_ = true;
      // Moves the message and the parse state out of header_, which is why Session copies version,
      // method and keep-alive before it runs the handler.
      body_.emplace(std::move(header_));
      body_->body_limit(boost::none);
    }
    // Each read of the socket takes as much as the buffer has room for: as
    // much as the handler asks, up to a chunk (the header's read left 4 KiB).
    buf_.reserve(std::min(out.size(), kChunk));
    for (;;) {
      if (body_->is_done()) {
        done_ = true;
        co_return 0;
      }
      body_->get().body().data = out.data();
      body_->get().body().size = out.size();
      body_->get().body().more = true;
      auto [ec, n] = co_await beast::http::async_read_some(stream_, buf_, *body_, use);
      // need_buffer only says that out is full while the body goes on; the next call continues
      // from buf_. A pass may also yield nothing, for instance when only chunk framing was parsed,
      // hence the loop: returning 0 would signal the end.
      if (ec && ec != beast::http::error::need_buffer) Fail(ec);
      size_t got = out.size() - body_->get().body().size;
      if (got > 0) co_return got;
    }
  }

  void SetReadTimeout(std::chrono::seconds timeout) override {
    beast::get_lowest_layer(stream_).expires_after(timeout);
  }

  // Asks the socket without reading: bytes still unread (a TLS close alert)
  // do not hide the client's end.
  bool Gone() override {
    pollfd p{beast::get_lowest_layer(stream_).socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  asio::awaitable<std::shared_ptr<WebSocket>> TakeOver(const WebSocketOptions& options,
                                                       const Headers& answer) override {
    // Must come before taken_ is set: if it throws, Session still writes an ordinary answer. Once
    // taken_ is true, Session returns without writing anything, even when the handshake fails.
    CheckUpgrade(header_.get());
    taken_ = true;
    on_takeover_();
    // The request's read deadline would otherwise go on to cut the WebSocket.
    beast::get_lowest_layer(stream_).expires_never();
    co_return co_await AcceptWebSocket(stream_, header_.get(), options, answer);
  }

  bool done() const { return done_; }
  bool broken() const { return broken_; }
  bool taken() const { return taken_; }
  // The client waits for "100 Continue" before sending a body nobody read.
  bool body_withheld() const { return expect_continue_ && !continued_; }

 private:
  // Sets broken_ before throwing, since Session reads it to answer 400 rather than an internal
  // error and to close the connection afterwards.
  [[noreturn]] void Fail(const boost::system::error_code& ec) {
    broken_ = true;
    throw Error(ec == beast::error::timeout ? std::string("lecture de la requête : délai dépassé")
                                            : "lecture de la requête : " + ec.message());
  }

  Stream& stream_;
  beast::flat_buffer& buf_;
  GuardedParser<beast::http::empty_body>& header_;
  std::optional<GuardedParser<beast::http::buffer_body>> body_;
  std::function<void()> on_takeover_;
  bool expect_continue_ = false, continued_ = false, done_ = false, broken_ = false;
  bool taken_ = false;
};

bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

template <class Stream>
asio::awaitable<bool> WritePlainError(Stream& stream, beast::http::status status, unsigned version,
                                      const Headers& frame) {
  beast::http::response<beast::http::string_body> res{status, version};
  for (const auto& [name, value] : frame) res.insert(name, value);
  res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set(beast::http::field::connection, "close");
  res.body() = std::to_string(static_cast<int>(status)) + " " + std::string(beast::http::obsolete_reason(status));
  res.prepare_payload();
  auto [ec, n] = co_await beast::http::async_write(stream, res, use);
  co_return !ec;
}

// asio's own completion conditions write at most 64 KiB per call: a streamed
// piece goes out in as few writes as the socket takes.
std::size_t WholeWrites(const boost::system::error_code& ec, std::size_t) {
  // The result is the most bytes the next write may take, and 0 ends the operation. async_write
  // stops by itself once the buffers are sent, so only an error needs the 0.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// Writes the answer; false when the connection must be dropped.
template <class Stream>
asio::awaitable<bool> WriteResponse(Stream& stream, Response& res, unsigned version, bool head,
                                    bool keep_alive) {
  beast::http::response<beast::http::string_body> msg{static_cast<beast::http::status>(res.status), version};
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  if (msg.find(beast::http::field::date) == msg.end()) {
    msg.set(beast::http::field::date, HTTPDate(std::chrono::system_clock::now()));
  }
  msg.keep_alive(keep_alive);
  bool no_body = NoBodyStatus(res.status);
  if (!res.source) {
    // Taken from the full body for HEAD too, which thus announces the length that the same answer
    // to GET would have, while msg keeps an empty body.
    if (!no_body) msg.content_length(res.body.size());
    if (!head && !no_body) msg.body() = std::move(res.body);
    auto [ec, n] = co_await beast::http::async_write(stream, msg, use);
    co_return !ec;
  }
  if (res.source_length) {
    msg.content_length(*res.source_length);
  } else if (!head) {
    msg.chunked(true);
  }
  // The header leaves before the source is asked for anything, so a failure from here on can no
  // longer change the status; only dropping the connection tells the client.
  beast::http::response_serializer<beast::http::string_body> sr{msg};
  auto [ec, n] = co_await beast::http::async_write_header(stream, sr, use);
  if (ec) co_return false;
  if (head || no_body) co_return true;
  std::vector<char> buf(kSourceChunk);
  // With an unknown length the largest value stands in, and the source ends the loop by returning
  // 0. With 300 KiB promised, the source is offered 256 KiB and, if it fills that, 44 KiB next.
  uint64_t left = res.source_length.value_or(UINT64_MAX);
  while (left > 0) {
    size_t got = 0;
    try {
      got = co_await res.source(std::span(buf).first(std::min<uint64_t>(buf.size(), left)));
    } catch (const std::exception& e) {
      log::Warn("envoi de la réponse interrompu", {{"err", e.what()}});
      co_return false;
    }
    if (got == 0) break;
    left -= std::min<uint64_t>(got, left);
    auto data = asio::buffer(buf.data(), got);
    auto [wec, wn] = res.source_length
                         ? co_await asio::async_write(stream, data, WholeWrites, use)
                         : co_await asio::async_write(stream, beast::http::make_chunk(data), WholeWrites, use);
    if (wec) co_return false;
  }
  if (res.source_length) co_return left == 0;  // a short source breaks the promised length
  auto [lec, ln] = co_await asio::async_write(stream, beast::http::make_chunk_last(), use);
  co_return !lec;
}

}  // namespace

// Serves the connection's requests one after another until an error, a stop or an answer that
// closes. Each turn waits for bytes, reads the head, runs the handler, writes the answer and skips
// what is left of the body, so that the next turn starts at a request boundary.
template <class Stream>
asio::awaitable<void> Listener::Impl::Session(std::shared_ptr<Stream> stream,
                                              std::shared_ptr<ConnState> st) {
  auto& tcp_layer = beast::get_lowest_layer(*stream);
  boost::system::error_code pec;
  auto remote = tcp_layer.socket().remote_endpoint(pec);
  std::string peer = pec ? std::string() : FormatEndpoint(remote);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    // Bytes already in buf came in along with the previous request and begin the next one, which
    // is served without waiting.
    if (buf.size() == 0) {
      // Waiting for the next request: the connection is idle and a stop closes it.
      if (stopping) co_return;
      st->idle = true;
      tcp_layer.expires_after(first ? opts.read_header_timeout : opts.idle_timeout);
      auto [ec, n] = co_await stream->async_read_some(buf.prepare(4096), use);
      st->idle = false;
      if (ec) co_return;
      buf.commit(n);
    }
    first = false;
    ++active;
    struct Done {
      std::atomic<int>& active;
      bool counted = true;
      // The exchange lets the count drop only once, whether a takeover releases it early or the
      // end of the turn does.
      void Release() {
        if (std::exchange(counted, false)) --active;
      }
      ~Done() { Release(); }
    } done{active};

    auto t0 = std::chrono::steady_clock::now();
    tcp_layer.expires_at(t0 + opts.read_header_timeout);
    GuardedParser<beast::http::empty_body> header;
    header.header_limit(kHeaderLimit);
    // Beast limits request bodies by default and can fail on a large Content-Length while still
    // reading the header. Here the limit is left to whoever reads the body, as ReadAll does.
    header.body_limit(boost::none);
    auto [hec, hn] = co_await beast::http::async_read_header(*stream, buf, header, use);
    if (hec) {
      // Only errors of the HTTP parser are answered; a socket error, a passed deadline or a plain
      // close ends the connection in silence.
      if (hec == beast::http::error::header_limit) {
        co_await WritePlainError(*stream, beast::http::status::request_header_fields_too_large, 11, FrameHeaders({}));
      } else if (hec.category() == beast::http::make_error_code(beast::http::error::bad_method).category() &&
                 hec != beast::http::error::end_of_stream) {
        co_await WritePlainError(*stream, beast::http::status::bad_request, 11, FrameHeaders({}));
      }
      co_return;
    }
    tcp_layer.expires_at(t0 + opts.read_timeout);
    const auto& msg = header.get();
    unsigned version = msg.version();
    bool head = msg.method() == beast::http::verb::head;
    bool keep_alive = msg.keep_alive();

    Request req;
    Response res;
    if (!BuildRequest(msg, req)) {
      co_await WritePlainError(*stream, beast::http::status::bad_request, version, FrameHeaders(req.path));
      co_return;
    }
    req.peer = peer;
    req.content_length = header.content_length() ? std::optional<uint64_t>(*header.content_length()) : std::nullopt;
    BodyConn<Stream> body(*stream, buf, header, [&done] { done.Release(); });
    req.conn = &body;
    try {
      co_await handler(req, res);
    } catch (const std::exception& e) {
      // WriteResponse prefers source to body, so one set before the exception would be sent in
      // place of the error text.
      res.source = nullptr;
      // A body the client broke off (or sent malformed) is its fault, not ours.
      if (body.broken()) {
        writeError(res, 400, "requête invalide");
      } else {
        internalError(res, e);
      }
    }
    if (body.taken()) co_return;  // the WebSocket has ended with its handler

    // After a broken body the next request's start is unknown. A client still waiting for "100
    // Continue" may or may not send its body after this answer, so the following bytes would be
    // ambiguous too.
    if (body.broken() || body.body_withheld()) keep_alive = false;
    if (stopping) keep_alive = false;
    // The stream's deadline covers writes as well: the read timeout, counted from t0, would cut a
    // long download.
    tcp_layer.expires_never();
    if (!co_await WriteResponse(*stream, res, version, head, keep_alive)) co_return;
    if (keep_alive && !body.done()) {
      tcp_layer.expires_after(opts.read_timeout);
      char scratch[16384];
      size_t skipped = 0;
      try {
        // The test allows one read at the limit itself: after 16 full pieces of 16 KiB skipped is
        // exactly 256 KiB, and the next read can still find the end. Past the limit, done() stays
        // false and the connection closes.
        while (skipped <= kDrainLimit) {
          size_t n = co_await body.ReadBody(scratch);
          if (n == 0) break;
          skipped += n;
        }
      } catch (const Error&) {
        co_return;
      }
      if (!body.done()) co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ignored;
      tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> Listener::Impl::Run(tcp::socket socket) {
  auto st = std::make_shared<ConnState>();
  st->exec = socket.get_executor();
  {
    std::lock_guard lock(mu);
    conns.insert(st);
  }
  // Declared before the streams, so it is destroyed after them. The raw pointer in cancel dangles
  // for that moment, but Shutdown's posted calls run on this same strand and cannot come in
  // between; afterwards they find cancel null.
  struct Unregister {
    Impl* impl;
    std::shared_ptr<ConnState> st;
    ~Unregister() {
      st->cancel = nullptr;
      std::lock_guard lock(impl->mu);
      impl->conns.erase(st);
    }
  } unregister{this, st};

  auto tcp_stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  st->cancel = [s = tcp_stream.get()] { s->cancel(); };
  if (!opts.tls) {
    co_await Session(tcp_stream, st);
    co_return;
  }
  auto tls_stream = std::make_shared<beast::ssl_stream<beast::tcp_stream&>>(*tcp_stream, *opts.tls);
  // Counts as idle so that Shutdown can cancel a handshake that is under way; no request has begun
  // yet.
  st->idle = true;
  tcp_stream->expires_after(opts.read_header_timeout);
  auto [ec] = co_await tls_stream->async_handshake(ssl::stream_base::server, use);
  st->idle = false;
  if (ec || stopping) co_return;
  co_await Session(tls_stream, st);
}

// Binds and listens at once, so a bad or occupied address throws here and not in Serve. Each step
// runs only if the previous one succeeded, which leaves the first failure in ec.
Listener::Listener(asio::io_context& ioc, ListenerOptions options, HandlerFunc handler)
    : impl_(std::make_shared<Impl>(ioc, std::move(options), std::move(handler))) {
  tcp::endpoint ep = ResolveListen(ioc, impl_->opts.address);
  auto& acc = impl_->acceptor;
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error("écoute sur " + impl_->opts.address + " : " + ec.message());
}

Listener::~Listener() = default;

std::string Listener::Address() const {
  boost::system::error_code ec;
  return FormatEndpoint(impl_->acceptor.local_endpoint(ec));
}

asio::awaitable<void> Listener::Serve() {
  auto self = impl_;
  for (;;) {
    asio::any_io_executor exec = self->ConnectionExecutor();
    auto [ec, socket] = co_await self->acceptor.async_accept(exec, use);
    // Tested before ec: Shutdown sets stopping and then closes the acceptor, so the failed accept
    // that follows ends Serve normally instead of throwing.
    if (self->stopping) co_return;
    if (ec) {
      // Running out of descriptors or memory passes; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        asio::steady_timer pause(self->ioc, std::chrono::milliseconds(50));
        co_await pause.async_wait(use);
        continue;
      }
      throw Error("acceptation des connexions : " + ec.message());
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The completion handler's copy of self keeps Impl alive for as long as Run, a member
    // coroutine, uses it.
    asio::co_spawn(exec, self->Run(std::move(socket)), [self](std::exception_ptr e) {
      if (e) log::Error("connexion HTTP", {{"err", Message(e)}});
    });
  }
}

asio::awaitable<void> Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto self = impl_;
  self->stopping = true;
  boost::system::error_code ignored;
  self->acceptor.close(ignored);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(self->mu);
      for (const auto& st : self->conns) {
        // idle and cancel belong to the connection's strand, so the test is made there and not
        // here. The copy of st stays valid even if Run ends and unregisters it first.
        asio::post(st->exec, [st] {
          if (st->idle && st->cancel) st->cancel();
        });
      }
    }
    // Waits for requests, not for connections: an idle one or a WebSocket does not hold up the
    // stop. Otherwise the pass is repeated every 20 ms until the deadline.
    if (self->active == 0) co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("arrêt du serveur HTTP : délai dépassé");
    }
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(use);
  }
}

}  // namespace kiv::http
