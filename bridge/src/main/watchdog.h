// Time limits of the connection steps that FreeRDP runs inside one blocking
// call: the negotiation (until the target first answers), the TLS handshake
// (until the certificate is checked) and the session opening (until the
// connection sequence ends). The kernel's counters of the target connection
// tell when the negotiation is over. A step that runs out cuts the
// connection, which makes FreeRDP's call fail; the caller then reports the
// step's time-out. The watchdog never calls FreeRDP itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/src/main/errors.h"

namespace bridge {

inline constexpr std::chrono::seconds kNegotiationTimeout{15};
inline constexpr std::chrono::seconds kTlsTimeout{15};
inline constexpr std::chrono::seconds kSessionOpeningTimeout{30};

class Watchdog {
 public:
  // socket: a descriptor of the target connection that stays open while
  // the watchdog runs. negotiation_message: what a target that never answers
  // is told. give_up: called when the connection does not stop once cut,
  // just before the watchdog writes the status itself and ends the process.
  Watchdog(int socket, std::string negotiation_message, std::function<void()> give_up);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The TLS handshake is over: the session opening begins.
  void tls_done();

  // The connection call has returned; after this, expired() is settled.
  void finish();

  // The time-out that aborted the connection, if one did.
  std::optional<BridgeError> expired() const;

 private:
  enum class Step { Negotiation, Tls, SessionOpening };
  void run();

  int socket_;
  std::string negotiation_message_;
  std::function<void()> give_up_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Step step_ = Step::Negotiation;
  std::chrono::steady_clock::time_point step_start_;
  bool finished_ = false;
  std::optional<BridgeError> expired_;
  std::thread thread_;
};

}  // namespace bridge
