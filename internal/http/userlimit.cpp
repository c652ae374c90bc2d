/*
 * Take counts a user's slots up to the cap; Give erases a count that reaches zero, so past users
 * leave nothing.
 */
#include "internal/http/userlimit.h"

namespace kiv::http {

std::optional<userLimiter::Slot> userLimiter::Take(int64_t user) {
  std::lock_guard lock(mu_);
  int& n = busy_[user];
  if (n >= cap_) return std::nullopt;
  ++n;
  return Slot(this, user);
}

void userLimiter::Give(int64_t user) {
  std::lock_guard lock(mu_);
  auto it = busy_.find(user);
  if (it != busy_.end() && --it->second <= 0) busy_.erase(it);
}

}  // namespace kiv::http
