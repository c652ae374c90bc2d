// Work of one kind in progress per user, with a cap: a user's work beyond it
// is refused at once, so that one user cannot hold what everyone's work of
// that kind shares (dials to targets, SFTP requests).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace kiv::http {

// Dials to targets in progress (terminals, desktops, host-key scans and
// certificate probes).
inline constexpr int kMaxDialsPerUser = 16;
inline constexpr std::string_view kTooManyDials =
    "trop de connexions en cours d'ouverture : réessayez dans un instant";

class userLimiter {
 public:
  explicit userLimiter(int cap) : cap_(cap) {}

  // One piece of work in progress, given back when destroyed.
  class Slot {
   public:
    Slot(userLimiter* owner, int64_t user) : owner_(owner), user_(user) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), user_(other.user_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->Give(user_);
    }

   private:
    userLimiter* owner_;
    int64_t user_;
  };

  // A slot for one more piece of work of user; none when the user has cap.
  std::optional<Slot> Take(int64_t user);

 private:
  void Give(int64_t user);

  const int cap_;
  std::mutex mu_;
  std::map<int64_t, int> busy_;
};

}  // namespace kiv::http
