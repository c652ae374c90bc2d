// A token bucket per client address, shared by the routes that guard against
// guessing (sign-in steps, password change, host-key scan).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kiv::http {

class rateLimiter {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Clock = std::function<Time()>;

  // rate in requests per minute; burst is a bucket's capacity and its initial
  // content; now gives the time of allow(key). Starts the pruning task, which
  // ends with the limiter.
  rateLimiter(double per_minute, double burst, Clock now = std::chrono::system_clock::now);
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
  const Clock now_;
  std::condition_variable_any wake_;
  std::jthread pruner_;
};

std::unique_ptr<rateLimiter> newRateLimiter(double per_minute, double burst,
                                            rateLimiter::Clock now = std::chrono::system_clock::now);

}  // namespace kiv::http
