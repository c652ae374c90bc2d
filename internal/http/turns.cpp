#include "internal/http/turns.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace kiv::http {
namespace {

namespace asio = boost::asio;

// One per io_context: its turns go to the tasks of that context's threads.
class Turns : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Turns(asio::execution_context& ctx) : service(ctx) {}

  void Take(asio::any_io_executor ex, asio::any_completion_handler<void()> h) {
    std::unique_lock lock(mu_);
    if (shut_) return;
    waiting_.push_back({std::move(ex), std::move(h)});
    if (posted_ < width_) GrantNext(lock);
  }

  void SetWidth(int width) {
    std::lock_guard lock(mu_);
    width_ = std::max(1, width);
  }

 private:
  struct Waiter {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> h;
  };

  void shutdown() override {
    std::deque<Waiter> dropped;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      dropped.swap(waiting_);
    }
  }

  // The next waiter's turn goes to the end of the io queue; it hands the
  // grant on as it starts, so a grant is always a whole pass away.
  void GrantNext(std::unique_lock<std::mutex>& lock) {
    Waiter w = std::move(waiting_.front());
    waiting_.pop_front();
    ++posted_;
    lock.unlock();
    asio::post(w.ex, [this, h = std::move(w.h)]() mutable {
      {
        std::unique_lock relock(mu_);
        --posted_;
        if (!waiting_.empty() && !shut_) GrantNext(relock);
      }
      std::move(h)();
    });
  }

  std::mutex mu_;
  std::deque<Waiter> waiting_;
  int width_ = 2;
  int posted_ = 0;
  bool shut_ = false;
};

}  // namespace

asio::awaitable<void> BulkTurn() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Turns& turns = asio::use_service<Turns>(asio::query(ex, asio::execution::context));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&turns, &ex](auto handler) { turns.Take(ex, std::move(handler)); }, asio::use_awaitable);
}

void SetBulkWidth(asio::execution_context& ctx, int width) {
  asio::use_service<Turns>(ctx).SetWidth(width);
}

}  // namespace kiv::http
