// Blocking work (store queries, password hashing, file and SFTP I/O) runs on a
// bounded thread pool of its own, never on the threads that serve the network:
//   auto user = co_await Blocking([&] { return st.UserByID(id); });
// An exception thrown by the work is rethrown to the awaiting coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace kiv::api {

// Runs work on the pool and resumes the caller on its own executor.
boost::asio::awaitable<void> RunBlocking(std::function<void()> work);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await RunBlocking(std::ref(work));
  } else {
    std::optional<R> out;
    co_await RunBlocking([&] { out.emplace(work()); });
    co_return std::move(*out);
  }
}

}  // namespace kiv::api
