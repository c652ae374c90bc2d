// The libssh session behind a Client. libssh sessions are not thread-safe: every
// call on the session or one of its channels runs under this object's lock (the
// owner's lock). Shells hold it only for non-blocking steps; other users (the
// SFTP subsystem) go through With, which then wakes the shells, because the
// packets meant for them may have been read meanwhile.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <mutex>
#include <type_traits>
#include <vector>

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
    ssh_session session() const { return c_->session_; }
    // Lets libssh handle whatever the socket is ready for, without waiting.
    void Process();

   private:
    std::unique_lock<std::mutex> lock_;
    Connection* c_;
  };

  Locked Lock() { return Locked(*this); }

  // Runs f(session) under the lock, then wakes the shells; fails with
  // "connexion SSH fermée" once the connection is closed. Blocking libssh calls
  // are fine here (each wait is bounded by the connection's time-out), but
  // never from an io thread.
  template <class F>
  std::invoke_result_t<F&, ssh_session> With(F f) {
    Locked l(*this);
    struct Wake {
      Connection* c;
      ~Wake() { c->WakeWaiters(); }
    } wake{this};
    if (closed()) throw kiv::Error("connexion SSH fermée");
    return f(l.session());
  }

  bool closed() const { return closed_.load(); }
  // The socket, for readiness only: never read or written outside libssh.
  int fd() const { return fd_; }

  // Shells register the eventfd that wakes them.
  void AddWaiter(int fd);
  void RemoveWaiter(int fd);
  void WakeWaiters();

  // Cuts the TCP connection and wakes the shells, without waiting for the lock:
  // a blocking call in progress fails at once. The session is freed with the
  // last holder.
  void Close();

 private:
  std::mutex mu_;
  ssh_session session_;
  int fd_;
  ssh_event event_ = nullptr;
  std::atomic<bool> closed_{false};

  std::mutex waiters_mu_;
  std::vector<int> waiters_;
};

}  // namespace kiv::sshproxy
