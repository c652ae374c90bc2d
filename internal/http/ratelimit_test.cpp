#include "internal/http/ratelimit.h"

#include <gtest/gtest.h>

namespace kiv::http {
namespace {

using namespace std::chrono_literals;
using Time = rateLimiter::Time;

TEST(RateLimiter, BurstThenOneEveryThreeSeconds) {
  rateLimiter rl(20, 10);
  Time t0 = Time() + 1000h;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.allow("a", t0)) << i;
  EXPECT_FALSE(rl.allow("a", t0));
  EXPECT_FALSE(rl.allow("a", t0 + 1s));  // a third of a token
  // The refused requests cost nothing: exactly one token three seconds after the burst.
  EXPECT_TRUE(rl.allow("a", t0 + 3s));
  EXPECT_FALSE(rl.allow("a", t0 + 3s));
  // Addresses never share a bucket.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.allow("b", t0 + 3s)) << i;
  EXPECT_FALSE(rl.allow("b", t0 + 3s));
}

TEST(RateLimiter, PruneForgetsBucketsIdleForMoreThanTenMinutes) {
  rateLimiter rl(20, 10);
  Time t0 = Time() + 1000h;
  for (int i = 0; i < 10; ++i) rl.allow("idle", t0);
  rl.allow("fresh", t0 + 1min);
  rl.prune(t0 + 10min);
  EXPECT_EQ(rl.size(), 2u);  // exactly 10 minutes: kept
  rl.prune(t0 + 10min + 1ms);
  EXPECT_EQ(rl.size(), 1u);
  // The forgotten address starts again with a full bucket.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.allow("idle", t0 + 10min + 2ms)) << i;
  EXPECT_FALSE(rl.allow("idle", t0 + 10min + 2ms));
}

}  // namespace
}  // namespace kiv::http
