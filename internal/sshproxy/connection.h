// The libssh session behind a Client. libssh sessions are not thread-safe: every
// call on the session or one of its channels runs under this object's lock (the
// owner's lock). Channels (the shell, the SFTP subsystem) take it only when it
// is free, for non-blocking steps on their executor; blocking users (the
// shell's opening) go through With. Whoever read packets then wakes the
// channels, because the packets meant for them may have been read meanwhile.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

#include "internal/base/errors.h"

namespace kiv::sshproxy {

class Connection {
 public:
  // Takes the connected session and its socket. The session works on a
  // duplicate of fd (libssh closes it on some errors); fd itself stays valid
  // until the destructor, for readiness and for cutting.
  Connection(ssh_session session, int fd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The session while the lock is held.
  class Locked {
   public:
    explicit Locked(Connection& c) : lock_(c.mu_), c_(&c) {}
    Locked(Connection& c, std::try_to_lock_t) : lock_(c.mu_, std::try_to_lock), c_(&c) {}
    bool owns() const { return lock_.owns_lock(); }
    ssh_session session() const { return c_->session_; }
    // Lets libssh read what the socket holds, without waiting: at most
    // max_reads reads of libssh's 4 KiB. False when data may be left (the
    // socket then gives no new readiness for it).
    bool Drain(int max_reads);
    // Packets libssh has read so far, whichever call read them: many calls
    // (a channel's poll, read or write) read the socket on their way.
    uint64_t PacketsIn() const { return c_->raw_.in_packets; }

   private:
    std::unique_lock<std::mutex> lock_;
    Connection* c_;
  };

  Locked Lock() { return Locked(*this); }
  // The lock when it is free at once, for the shells' steps.
  std::optional<Locked> TryLock() {
    Locked l(*this, std::try_to_lock);
    if (!l.owns()) return std::nullopt;
    return l;
  }

  // Runs f(session) under the lock, then wakes the channels; fails with
  // "connexion SSH fermée" once the connection is closed. Blocking libssh calls
  // are fine here (each wait is bounded by the connection's time-out), but
  // never from an io thread.
  template <class F>
  std::invoke_result_t<F&, ssh_session> With(F f) {
    // Declared before the lock, so the channels are woken once it is released:
    // a channel woken earlier would find it still taken and wait for good.
    struct Wake {
      Connection* c;
      ~Wake() { c->WakeWaiters(); }
    } wake{this};
    Locked l(*this);
    if (closed()) throw kiv::Error("connexion SSH fermée");
    return f(l.session());
  }

  bool closed() const { return closed_.load(); }
  // The socket's readiness, on ex (the channels of one connection share one
  // executor): never read or written outside libssh.
  boost::asio::posix::stream_descriptor& Socket(const boost::asio::any_io_executor& ex);

  // Channels register what wakes them; wake is called from any thread, without
  // the waiters' lock, so it may remove waiters.
  uint64_t AddWaiter(std::function<void()> wake);
  void RemoveWaiter(uint64_t id);
  // Wakes every waiter but except (0: all).
  void WakeWaiters(uint64_t except = 0);

  // Cuts the TCP connection and wakes the channels, without waiting for the lock:
  // a blocking call in progress fails at once. The session is freed with the
  // last holder.
  void Close();

 private:
  std::mutex mu_;
  ssh_session session_;
  int fd_;
  ssh_event event_ = nullptr;
  ssh_counter_struct bytes_{}, raw_{};  // libssh's counters: socket bytes, packets
  std::atomic<bool> closed_{false};

  std::mutex waiters_mu_;
  std::map<uint64_t, std::function<void()>> waiters_;
  uint64_t next_waiter_ = 0;
  std::optional<boost::asio::posix::stream_descriptor> socket_;  // under waiters_mu_
};

}  // namespace kiv::sshproxy
