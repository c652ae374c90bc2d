/*
 * Hands a callable to a shared thread pool while the awaiting coroutine is suspended, then posts
 * the resumption back to that coroutine's executor, where a caught exception is rethrown.
 */
#include "internal/api/blocking.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>

namespace kiv::api {
namespace {

namespace asio = boost::asio;

// Bounded so that a flood of sign-ins (64 MiB per Argon2 derivation) queues
// instead of exhausting memory.
asio::thread_pool& Pool() {
  // An unknown core count (0) gives 8 threads, 6 cores give 12, 16 or more give 32.
  static asio::thread_pool pool(std::clamp(2 * std::thread::hardware_concurrency(), 8u, 32u));
  return pool;
}

}  // namespace

asio::awaitable<void> RunBlocking(std::function<void()> work) {
  auto home = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // The references stay valid because the suspended coroutine's frame holds work, home and
        // failure.
        asio::post(Pool(), [&, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          // Posted last, so failure is set before the coroutine resumes and reads it.
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv::api
