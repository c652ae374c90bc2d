#include "internal/http/blocking.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "internal/base/cores.h"
#include "internal/base/log.h"
#include "internal/secure/secure.h"
#include "internal/store/store.h"

namespace kiv::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A thread that found nothing to do for this long ends.
constexpr auto kIdleLife = 30s;
// Peer work waits for minutes on silent targets; its threads are cheap
// (they sleep in the kernel) and a user's dials are capped apart.
constexpr size_t kPeerThreads = 512;

std::atomic<size_t> in_flight{0};

// How a pool's threads share the processors with the relays' threads.
enum class Priority {
  Normal,
  // Only what the other threads leave: a waking relay thread takes the
  // processor at once, where it would wait for the end of a niced thread's
  // time slice (milliseconds per hop of a keystroke's echo).
  Background,
};

// Where the idle class is refused (a seccomp filter), a niced thread.
void LowerPriority() {
  sched_param none{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  }
}

// Threads started on demand up to a bound and ended when idle. The pools live
// as long as the process, their threads detached: work still running when the
// server stops never holds up its exit.
class WorkPool {
 public:
  explicit WorkPool(size_t max, Priority priority = Priority::Normal)
      : max_(max), priority_(priority) {}

  size_t max() const { return max_; }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_ || threads_ >= max_) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { Serve(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      // The threads already there take the job in turn.
      log::Error("fil de travail", {{"err", e.what()}});
      wake_.notify_one();
    }
  }

 private:
  void Serve() {
    // Started from an io thread, which may be kept on one processor.
    UnpinThread();
    if (priority_ == Priority::Background) LowerPriority();
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = wake_.wait_for(lock, kIdleLife, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  const Priority priority_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0, idle_ = 0;
};

WorkPool& Pool(Work kind) {
  static WorkPool* const pools[] = {
      new WorkPool(store::MaxConnections()),
      new WorkPool(secure::ConcurrentDerivations()),
      new WorkPool(kPeerThreads),
      new WorkPool(std::max(4u, UsableCores())),
      new WorkPool(UsableCores(), Priority::Background),
      new WorkPool(std::max(1u, UsableCores() / 2)),
  };
  return *pools[static_cast<int>(kind)];
}

}  // namespace

asio::awaitable<void> RunBlocking(Work kind, std::function<void()> work) {
  auto home = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  ++in_flight;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // The pool's queue holds copyable jobs; the handler moves only.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        Pool(kind).Submit([&, resume] {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, [resume] { std::move (*resume)(); });
          --in_flight;
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

size_t BlockingThreads(Work kind) { return Pool(kind).max(); }

size_t BlockingInFlight() { return in_flight.load(); }

}  // namespace kiv::http
