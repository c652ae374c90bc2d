#include "internal/sshproxy/connection.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "internal/sshproxy/sshproxy.h"

namespace kiv::sshproxy {

Connection::Connection(ssh_session session, int fd) : session_(session), fd_(fd) {
  // The shells let libssh poll the socket through this event whatever they
  // wait for (a window to grow, a packet to flush).
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
    if (event_ != nullptr) ssh_event_free(event_);
    ssh_free(session_);
    close(fd_);
    throw kiv::Error("connexion SSH : mémoire insuffisante");
  }
}

Connection::~Connection() {
  ssh_event_free(event_);
  ssh_free(session_);
  close(fd_);
}

void Connection::Locked::Process() { ssh_event_dopoll(c_->event_, 0); }

void Connection::AddWaiter(int fd) {
  std::lock_guard lock(waiters_mu_);
  waiters_.push_back(fd);
}

void Connection::RemoveWaiter(int fd) {
  std::lock_guard lock(waiters_mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), fd), waiters_.end());
}

void Connection::WakeWaiters() {
  std::lock_guard lock(waiters_mu_);
  for (int fd : waiters_) eventfd_write(fd, 1);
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
