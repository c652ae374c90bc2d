// The TCP connection to a VNC target and its opening, bounded in time.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "internal/vncproxy/handshake.h"
#include "internal/vncproxy/wire.h"

namespace kiv::vncproxy {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// One limit for resolving the name and trying all its addresses together, not one per address.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
constexpr int kKeepAliveSeconds = 30;
// Completions return their error code instead of throwing, so that a cut can be checked before the
// error is reported.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Cut { None, Deadline, Stop };

// Closes the socket and cancels the resolver once the deadline passes or the
// stop is requested; what was cut then fails, and cut() tells why. Runs its
// handlers on the socket's executor, the dialling coroutine's strand.
class Cutoff {
 public:
  Cutoff(tcp::socket& socket, tcp::resolver& resolver, const std::stop_token& stop)
      : state_(std::make_shared<State>(socket, resolver)) {
    // An already requested stop runs the callback right here, a later one on the thread that
    // requests it: hence the post to the executor. The handlers share the state, as a posted one
    // may run after the Cutoff is gone.
    on_stop_.emplace(stop, [s = state_, ex = socket.get_executor()] {
      asio::post(ex, [s] { s->Fire(Cut::Stop); });
    });
  }
  Cutoff(const Cutoff&) = delete;
  Cutoff& operator=(const Cutoff&) = delete;
  ~Cutoff() {
    // Waits out a callback running on another thread, so that none posts after this; handlers
    // already queued then find a disarmed state.
    on_stop_.reset();
    state_->Disarm();
  }

  // Sets the deadline, replacing the previous one.
  void Until(Clock::time_point t) {
    state_->timer.expires_at(t);
    state_->timer.async_wait([s = state_](boost::system::error_code) {
      // A replaced or cancelled wait also ends here, with an error; the expiry tells whether the
      // deadline has really passed. If one 8 s ahead is replaced by one 15 s ahead, the first
      // handler sees the new expiry and does nothing.
      if (s->timer.expiry() <= Clock::now()) s->Fire(Cut::Deadline);
    });
  }

  Cut cut() const { return state_->cut; }

 private:
  struct State {
    State(tcp::socket& so, tcp::resolver& re)
        : socket(&so), resolver(&re), timer(so.get_executor()) {}

    void Fire(Cut why) {
      // The first cut wins, so the reason stays the one that made the operation fail. A null
      // socket means that the Cutoff is gone.
      if (socket == nullptr || cut != Cut::None) return;
      cut = why;
      boost::system::error_code ignored;
      socket->close(ignored);
      resolver->cancel();
    }
    void Disarm() {
      socket = nullptr;
      resolver = nullptr;
      timer.cancel();
    }

    tcp::socket* socket;
    tcp::resolver* resolver;
    asio::steady_timer timer;
    Cut cut = Cut::None;
  };

  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// The target's stream during the opening: a failure caused by a cut says so.
class Bounded final : public Stream {
 public:
  Bounded(TcpStream& s, const Cutoff& cutoff) : s_(s), cutoff_(cutoff) {}

  asio::awaitable<std::size_t> ReadSome(std::span<char> buf) override {
    try {
      co_return co_await s_.ReadSome(buf);
    } catch (const kiv::Error&) {
      // Without a cut the failure is the connection's own and keeps its message.
      if (cutoff_.cut() == Cut::None) throw;
    }
    throw CutError();
  }

  asio::awaitable<void> Write(std::span<const char> data) override {
    try {
      co_await s_.Write(data);
      co_return;
    } catch (const kiv::Error&) {
      if (cutoff_.cut() == Cut::None) throw;
    }
    throw CutError();
  }

 private:
  kiv::Error CutError() const {
    return kiv::Error(cutoff_.cut() == Cut::Stop ? "connexion annulée" : "délai dépassé");
  }

  TcpStream& s_;
  const Cutoff& cutoff_;
};

std::string ResolveError(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    return "nom d'hôte inconnu";
  }
  if (ec == asio::error::host_not_found_try_again) {
    return "résolution du nom impossible pour l'instant";
  }
  return "résolution du nom impossible : " + ec.message();
}

void Tune(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Best effort: a refused option does not fail the dial. A silent connection is first probed
  // after 30 s, then every 30 s.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = kKeepAliveSeconds;
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  // Keys and pointer moves go out at once.
  socket.set_option(tcp::no_delay(true), ignored);
}

// "host:port", or "[host]:port" for an IPv6 literal.
std::string Address(std::string_view host, int port) {
  std::string h(host);
  // "::1" and 5900 give "[::1]:5900", where the port stands apart from the address.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<std::unique_ptr<TcpStream>> DialAndAuth(Clock::time_point deadline,
                                                        std::stop_token stop, std::string host,
                                                        int port, std::string password) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_unique<TcpStream>(tcp::socket(ex));
  tcp::socket& socket = conn->socket();
  tcp::resolver resolver(ex);
  {
    // Declared after the socket and the resolver it points to, so destroyed before them. The block
    // ends before the stream is returned: a later stop no longer closes it.
    Cutoff cutoff(socket, resolver, stop);
    cutoff.Until(std::min(deadline, Clock::now() + kConnectTimeout));
    auto unreachable = [&, address = Address(host, port)](std::string_view cause) {
      return kiv::Error("cible injoignable (" + address + ") : " + std::string(cause));
    };
    auto cut = [&] {
      return unreachable(cutoff.cut() == Cut::Stop ? "connexion annulée"
                                                    : "délai de connexion dépassé");
    };

    auto [rec, endpoints] = co_await resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, kTuple);
    // Checked before rec, as cancelling the resolver also makes it fail.
    if (cutoff.cut() != Cut::None) throw cut();
    if (rec) throw unreachable(ResolveError(rec));
    // Stands if there is no address to try, so that an empty list is not a success.
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      // A cut fires only once: opening the socket again would start a connection with nothing left
      // to bound it.
      if (cutoff.cut() != Cut::None) break;
      boost::system::error_code ignored;
      // Each address needs a new socket: an attempt may have failed on this one, and IPv4 and IPv6
      // differ in protocol.
      socket.close(ignored);
      socket.open(entry.endpoint().protocol(), ec);
      if (ec) continue;
      std::tie(ec) = co_await socket.async_connect(entry.endpoint(), kTuple);
      if (!ec) break;
    }
    if (cutoff.cut() != Cut::None) throw cut();
    if (ec == asio::error::timed_out) throw unreachable("délai de connexion dépassé");
    if (ec) throw unreachable(NetError(ec).what());
    Tune(socket);

    // A new limit counted from the connection; the caller's deadline bounds only what came before.
    cutoff.Until(Clock::now() + kHandshakeTimeout);
    Bounded bounded(*conn, cutoff);
    co_await handshakeTarget(bounded, std::move(password));
  }
  co_return std::move(conn);
}

}  // namespace kiv::vncproxy
