/*
 * Opens a TCP connection to a target under one deadline that covers both the name lookup and the
 * connection attempts. connect_tcp fixes the deadline, gets the address list from resolve, then
 * hands each address in turn to connect_one until one accepts. The list belongs to a shared
 * Lookup, which must stay alive while the loop walks it. Failures leave as exceptions built by
 * Unreachable, so they share one prefix naming the host and port. tcp_bytes_sent stands apart and
 * queries a socket that is already open.
 */
#include "bridge/src/main/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/src/main/errors.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

// A resolution that may outlive the wait for it: the worker thread and the
// caller share it, and the last one to let go frees the addresses.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int err = 0;  // errno for EAI_SYSTEM
  addrinfo* list = nullptr;
  // Runs once neither the caller nor the worker holds the lookup, so a result that arrives after a
  // time-out is still freed.
  ~Lookup() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

// The causes in the words of the server's own connections to targets.
std::string resolver_text(int rc, int err) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
      return "nom d'hôte inconnu";
    case EAI_AGAIN:
      return "résolution du nom impossible pour l'instant";
    case EAI_SYSTEM:
      return std::string("résolution du nom impossible : ") + std::strerror(err);
    default:
      return std::string("résolution du nom impossible : ") + gai_strerror(rc);
  }
}

std::string connect_text(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connexion refusée";
    case ETIMEDOUT:
      return "délai dépassé";
    case ECONNRESET:
      return "connexion réinitialisée";
    case EHOSTUNREACH:
      return "hôte inaccessible";
    case ENETUNREACH:
      return "réseau inaccessible";
    case EADDRNOTAVAIL:
      return "adresse indisponible";
    default:
      return std::string("erreur réseau : ") + std::strerror(err);
  }
}

class Unreachable {
 public:
  Unreachable(const std::string& host, uint16_t port)
      : prefix_("cible injoignable (" + host + ":" + std::to_string(port) + ") : ") {}
  [[noreturn]] void fail(const std::string& why) const {
    throw BridgeError(ErrorKind::Network, prefix_ + why);
  }

 private:
  std::string prefix_;
};

// Addresses of host, looked up on a worker thread (the resolver blocks);
// address literals need no lookup.
std::shared_ptr<Lookup> resolve(const std::string& host, uint16_t port, Clock::time_point deadline,
                                const Unreachable& unreachable) {
  auto lookup = std::make_shared<Lookup>();
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->list) == 0) return lookup;
  // getaddrinfo does not promise what it leaves here on failure, and the destructor frees any
  // non-null pointer.
  lookup->list = nullptr;

  // The captures are copies because the detached thread can still be running after the caller has
  // thrown and its strings are gone.
  std::thread([lookup, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // Read before anything else can change errno; it carries meaning only when rc is EAI_SYSTEM.
    int err = errno;
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->err = err;
    lookup->list = rc == 0 ? list : nullptr;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // The predicate covers spurious wake-ups and a worker that finished before the wait began.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    unreachable.fail("délai dépassé");
  }
  if (lookup->rc != 0) unreachable.fail(resolver_text(lookup->rc, lookup->err));
  return lookup;
}

// 0 when connected, -1 on time-out, the error number otherwise.
int connect_one(const addrinfo& addr, Clock::time_point deadline, Fd& out) {
  // Non-blocking, so that connect returns at once and poll can enforce the deadline.
  Fd fd(::socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol));
  if (fd.get() < 0) return errno;
  if (::connect(fd.get(), addr.ai_addr, addr.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    for (;;) {
      // Rounded up: with 0.4 ms left, truncation would give 0 and report a time-out early, while
      // this polls for 1 ms. Recomputed on each turn, so an interrupted poll does not extend the
      // total wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready > 0) break;
    }
    // A failed attempt also makes the socket ready; SO_ERROR tells success (0) from the real
    // cause.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The caller's descriptor is set only on success; on the other paths the local Fd goes out of
  // scope with the socket.
  out = std::move(fd);
  return 0;
}

}  // namespace

Fd connect_tcp(const std::string& host, uint16_t port) {
  Clock::time_point deadline = Clock::now() + kTcpTimeout;
  Unreachable unreachable(host, port);
  std::shared_ptr<Lookup> lookup = resolve(host, port, deadline, unreachable);
  // Stands as the cause only if the list holds no address; otherwise the last address that failed
  // supplies it.
  std::string last = "nom d'hôte inconnu";
  for (const addrinfo* a = lookup->list; a != nullptr; a = a->ai_next) {
    Fd fd;
    int rc = connect_one(*a, deadline, fd);
    if (rc == 0) return fd;
    // The deadline is common to all addresses, so once it has passed the remaining ones are not
    // tried.
    if (rc < 0) unreachable.fail("délai dépassé");
    last = connect_text(rc);
  }
  unreachable.fail(last);
}

uint64_t tcp_bytes_sent(int socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A failed query gives 0, which a caller cannot tell from a connection that has sent nothing.
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_sent;
}

}  // namespace bridge
