#include "internal/sshproxy/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "internal/sshproxy/sshproxy.h"

namespace kiv::sshproxy {

Connection::Connection(ssh_session session, int fd) : session_(session), fd_(fd) {
  // The channels let libssh poll the socket through this event whatever they
  // wait for (a window to grow, a packet to flush).
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
    if (event_ != nullptr) ssh_event_free(event_);
    ssh_free(session_);
    close(fd_);
    throw kiv::Error("connexion SSH : mémoire insuffisante");
  }
  ssh_set_counters(session_, &bytes_, &raw_);
}

Connection::~Connection() {
  // The socket is closed below, not by Asio.
  if (socket_) socket_->release();
  ssh_event_free(event_);
  ssh_free(session_);
  close(fd_);
}

bool Connection::Locked::Drain(int max_reads) {
  for (int i = 0; i < max_reads; ++i) {
    uint64_t before = c_->bytes_.in_bytes;
    // Also flushes what libssh holds for a socket that has become writable.
    if (ssh_event_dopoll(c_->event_, 0) != SSH_OK || c_->bytes_.in_bytes == before) return true;
  }
  return false;
}

boost::asio::posix::stream_descriptor& Connection::Socket(const boost::asio::any_io_executor& ex) {
  std::lock_guard lock(waiters_mu_);
  if (!socket_) socket_.emplace(ex, fd_);
  return *socket_;
}

uint64_t Connection::AddWaiter(std::function<void()> wake) {
  std::lock_guard lock(waiters_mu_);
  waiters_.emplace(++next_waiter_, std::move(wake));
  return next_waiter_;
}

void Connection::RemoveWaiter(uint64_t id) {
  std::lock_guard lock(waiters_mu_);
  waiters_.erase(id);
}

void Connection::WakeWaiters(uint64_t except) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(waiters_mu_);
    for (const auto& [id, wake] : waiters_) {
      if (id != except) wakes.push_back(wake);
    }
  }
  // Outside the lock: a wake may let go of the last hold on its shell, whose
  // end removes its waiter.
  for (auto& wake : wakes) wake();
}

void Connection::Close() {
  if (closed_.exchange(true)) return;
  shutdown(fd_, SHUT_RDWR);
  WakeWaiters();
}

Client::Client(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Client::~Client() { Close(); }

void Client::Close() {
  if (conn_) conn_->Close();
}

}  // namespace kiv::sshproxy
