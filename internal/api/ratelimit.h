// A token bucket per client address, shared by the routes that guard against
// guessing (sign-in steps, password change, host-key scan).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kiv::api {

class rateLimiter {
 public:
  using Time = std::chrono::system_clock::time_point;

  // rate in requests per minute; burst is a bucket's capacity and its initial
  // content. Starts the pruning task, which ends with the limiter.
  rateLimiter(double per_minute, double burst);
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  bool allow(std::string_view key);
  bool allow(std::string_view key, Time now);
  // Forgets the buckets idle for more than 10 minutes at now.
  void prune(Time now);
  size_t size();

 private:
  struct bucket {
    double tokens;
    Time last;
  };

  void cleanup(std::stop_token stop);

  std::mutex mu_;
  std::map<std::string, bucket, std::less<>> buckets_;
  const double rate_;  // tokens per second
  const double burst_;
  std::condition_variable_any wake_;
  std::jthread pruner_;
};

std::unique_ptr<rateLimiter> newRateLimiter(double per_minute, double burst);

}  // namespace kiv::api
