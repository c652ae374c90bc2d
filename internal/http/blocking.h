// Blocking work never runs on the threads that serve the network. Each kind
// of work has a bounded pool of threads of its own, so that waiting on one
// resource (a silent target, a slow disk, a flood of sign-ins) never holds a
// thread that another kind needs:
//   auto user = co_await Blocking(Work::Store, [&] { return st.UserByID(id); });
// An exception thrown by the work is rethrown to the awaiting coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace kiv::http {

enum class Work {
  Store,    // database queries: as many threads as the store has connections
  Compute,  // costly computation: password hashing (with a sign-in's queries
            // around it), key checks, QR codes
  Peer,     // waits on a network peer: dials, bridge starts, probes, scans, SFTP
  Disk,     // files: transfer folders, downloads, recordings created and read back
  Record,   // compressing and writing recordings: one thread per usable core,
            // running only when the relays leave a processor idle, so typing
            // stays quick while recordings take the rest of the processors
  Search,   // reading recordings back to search them: half the usable
            // cores, so that big searches leave the other half to openings
            // and relays
};

// Runs work on the pool of its kind and resumes the caller on its own executor.
boost::asio::awaitable<void> RunBlocking(Work kind, std::function<void()> work);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(Work kind, F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await RunBlocking(kind, std::ref(work));
  } else {
    std::optional<R> out;
    co_await RunBlocking(kind, [&] { out.emplace(work()); });
    co_return std::move(*out);
  }
}

// How many works of that kind run at once at most.
size_t BlockingThreads(Work kind);

// Work of every kind queued or running, up to the hand-back of its result.
size_t BlockingInFlight();

}  // namespace kiv::http
