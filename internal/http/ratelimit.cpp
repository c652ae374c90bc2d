/*
 * Refills buckets lazily: a key earns tokens for the time since its previous call only when it
 * calls again. A background thread drops idle buckets, and mu_ guards the map against it and
 * concurrent callers.
 */
#include "internal/http/ratelimit.h"

#include <algorithm>

namespace kiv::http {

// pruner_ is declared last, so its thread starts once the members it uses exist, and is stopped
// and joined before they are destroyed.
rateLimiter::rateLimiter(double per_minute, double burst, Clock now)
    : rate_(per_minute / 60),
      burst_(burst),
      now_(std::move(now)),
      pruner_([this](std::stop_token s) { cleanup(s); }) {}

bool rateLimiter::allow(std::string_view key) { return allow(key, now_()); }

bool rateLimiter::allow(std::string_view key, Time now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), bucket{burst_, now}).first;
  bucket& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  // At 20 per minute rate_ is 1/3, so 3 s earn one token.
  b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  // Moves on refusals too; otherwise the same seconds would be credited twice.
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void rateLimiter::prune(Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > std::chrono::minutes(10); });
}

size_t rateLimiter::size() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void rateLimiter::cleanup(std::stop_token stop) {
  std::mutex m;
  std::unique_lock lock(m);
  for (;;) {
    wake_.wait_for(lock, stop, std::chrono::minutes(5), [] { return false; });
    if (stop.stop_requested()) return;
    prune(now_());
  }
}

std::unique_ptr<rateLimiter> newRateLimiter(double per_minute, double burst,
                                            rateLimiter::Clock now) {
  return std::make_unique<rateLimiter>(per_minute, burst, std::move(now));
}

}  // namespace kiv::http
