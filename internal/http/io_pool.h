// The io threads. Each runs an io_context of its own, and each connection is
// handed to one of them in turn and stays there for its life: the handlers of
// a connection, and of the SSH session or desktop it drives, follow one
// another on one thread, with its data in that processor's cache. On one
// io_context shared by all the threads each follow-up woke an idle thread on
// another processor: a download through SFTP ran at 0.7× the speed of
// OpenSSH's sftp, and at 1.0× this way. Nothing runs long on an io thread
// (blocking work has its own pools), so one thread serves its share of the
// connections without holding up the others.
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
  // Starts threads io threads (at least one); thread i first runs start(i).
  explicit IOPool(unsigned threads, std::function<void(unsigned)> start = {});
  ~IOPool();
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  // The first thread's context: the listener's accepts, the signals and the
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
};

}  // namespace kiv::http
