/*
 * Counts each user's dials in progress under one mutex; Take refuses at the cap, and Give drops a
 * user whose count reaches zero.
 */
#include "internal/http/dials.h"

namespace kiv::http {

std::optional<dialLimiter::Slot> dialLimiter::Take(int64_t user) {
  std::lock_guard lock(mu_);
  int& n = dialing_[user];
  if (n >= kMaxDialsPerUser) return std::nullopt;
  ++n;
  return Slot(this, user);
}

void dialLimiter::Give(int64_t user) {
  std::lock_guard lock(mu_);
  auto it = dialing_.find(user);
  if (it != dialing_.end() && --it->second <= 0) dialing_.erase(it);
}

}  // namespace kiv::http
