// The io threads, in pairs: each pair runs an io_context of its own, and each
// connection is handed to one of them in turn and stays there for its life.
// The handlers of a connection, and of the SSH session or desktop it drives,
// then move between two threads at most. On one io_context shared by all the
// threads each follow-up woke an idle thread on another processor: a
// download through SFTP ran at 0.7× the speed of OpenSSH's sftp on eight
// threads, at 0.85–0.9× in pairs. Two rather than one: a keystroke queued
// behind busy neighbours is taken by whichever of the two frees first, as on
// the former shared context of a two-processor server (one thread each made
// its echo 2.4× and a new connection's answer 5× slower beside 50 busy
// terminals). Nothing runs long on an io thread (blocking work has its own
// pools).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kiv::http {

class IOPool {
 public:
  // Starts threads io threads (at least one), threads / 2 contexts (at least
  // one); thread i first runs start(i).
  explicit IOPool(unsigned threads, std::function<void(unsigned)> start = {});
  ~IOPool();
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  // The first context: the listener's accepts, the signals and the
  // background tasks run there.
  boost::asio::io_context& Main() { return *contexts_.front(); }

  // A strand of the next context in turn, for a new connection. Thread-safe.
  boost::asio::any_io_executor Next();

  // Stops every context and waits for the threads; the later calls do nothing.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  static constexpr unsigned kThreadsPerContext = 2;
};

}  // namespace kiv::http
