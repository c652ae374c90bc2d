#include "bridge/src/main/watchdog.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "bridge/src/main/status.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTick{50};
// How long an aborted connection may take to return before the process ends.
constexpr std::chrono::seconds kAbortGrace{3};

// What the kernel counted on the connection to the target.
struct Traffic {
  bool tls_started = false;  // the client has sent more than its X.224 request
};

Traffic target_traffic(int socket) {
  Traffic t;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return t;
  // The X.224 request goes out in one segment; the next is the ClientHello.
  t.tls_started = info.tcpi_data_segs_out > info.tcpi_total_retrans + 1;
  return t;
}

}  // namespace

Watchdog::Watchdog(int socket, std::string negotiation_message, std::function<void()> give_up)
    : socket_(socket),
      negotiation_message_(std::move(negotiation_message)),
      give_up_(std::move(give_up)),
      step_start_(Clock::now()),
      thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  finish();
  thread_.join();
}

void Watchdog::tls_done() {
  std::lock_guard lock(mu_);
  step_ = Step::SessionOpening;
  step_start_ = Clock::now();
}

void Watchdog::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

std::optional<BridgeError> Watchdog::expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  while (!finished_) {
    Clock::time_point now = Clock::now();
    if (step_ == Step::Negotiation) {
      if (target_traffic(socket_).tls_started) {
        step_ = Step::Tls;
        step_start_ = now;
      }
    }
    std::optional<BridgeError> timeout;
    switch (step_) {
      case Step::Negotiation:
        // A target that answered part of a message and then went silent
        // is as silent as one that never answered.
        if (now - step_start_ >= kNegotiationTimeout) {
          timeout = BridgeError(ErrorKind::Network, negotiation_message_);
        }
        break;
      case Step::Tls:
        if (now - step_start_ >= kTlsTimeout) {
          timeout = BridgeError(ErrorKind::Network, "délai dépassé pendant la poignée de main TLS");
        }
        break;
      case Step::SessionOpening:
        if (now - step_start_ >= kSessionOpeningTimeout) {
          timeout =
              BridgeError(ErrorKind::Network, "délai dépassé pendant l'ouverture de session RDP");
        }
        break;
    }
    if (timeout) {
      expired_ = timeout;
      shutdown(socket_, SHUT_RDWR);
      if (!cv_.wait_for(lock, kAbortGrace, [this] { return finished_; })) {
        // FreeRDP did not let go: report the time-out and end here, holding
        // the lock so that the connection's caller cannot report anything.
        give_up_();
        write_status(status_from_error(*timeout));
        std::_Exit(1);
      }
      return;
    }
    cv_.wait_for(lock, kTick);
  }
}

}  // namespace bridge
