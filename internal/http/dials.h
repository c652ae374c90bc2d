// Dials to targets in progress, per user (terminals, desktops, host-key scans
// and certificate probes): a user's dials beyond the cap are refused at once,
// so that one user cannot hold the threads that everyone's dials share.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace kiv::http {

inline constexpr int kMaxDialsPerUser = 16;
inline constexpr std::string_view kTooManyDials =
    "trop de connexions en cours d'ouverture : réessayez dans un instant";

class dialLimiter {
 public:
  // One dial in progress, given back when destroyed.
  class Slot {
   public:
    Slot(dialLimiter* owner, int64_t user) : owner_(owner), user_(user) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), user_(other.user_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->Give(user_);
    }

   private:
    dialLimiter* owner_;
    int64_t user_;
  };

  // A slot for one more dial of user; none when the user has kMaxDialsPerUser.
  std::optional<Slot> Take(int64_t user);

 private:
  void Give(int64_t user);

  std::mutex mu_;
  std::map<int64_t, int> dialing_;
};

}  // namespace kiv::http
