// The TCP side of a dial: the connection itself, and the guard that cuts it
// when the caller's context ends, so that no blocking libssh call on it can
// outlive the context.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/sshproxy/sshproxy.h"

namespace kiv::sshproxy {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Shuts the watched socket down once the context's deadline passes or its stop
// is requested. Disarm before closing the socket.
class Guard {
 public:
  enum class Cut { None, Deadline, Stop };

  explicit Guard(const Context& ctx);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // The socket to cut from now on (-1: none).
  void Watch(int fd);
  Cut cut();
  // Ends the watch and tells whether (and why) the socket was cut.
  Cut Disarm();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int fd_ = -1;
  bool done_ = false;
  Cut cut_ = Cut::None;
  std::thread thread_;
};

// "host:port", or "[host]:port" for an IPv6 literal.
std::string addr(std::string_view host, int port);

// A connected TCP socket (connect time-out 10 s within the context, TCP
// keep-alive every 30 s, no Nagle delay), watched by guard.
// Fails with "cible injoignable (<addr>) : <cause>".
UniqueFd dialTCP(const Context& ctx, std::string_view host, int port, Guard& guard);

}  // namespace kiv::sshproxy
