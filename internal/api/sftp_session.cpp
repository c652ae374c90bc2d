// One terminal's SFTP access and the registry of them: what the terminal
// registers under the browser's transfer id and the SFTP endpoints use.
#include "internal/api/sftp_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace kiv::api {

namespace asio = boost::asio;

namespace {

// How long a terminal's end waits for the removal of its partial uploads.
constexpr auto kRemovalLimit = std::chrono::seconds(5);

// Removes paths, waiting at most kRemovalLimit for the answers.
asio::awaitable<void> RemoveAll(std::shared_ptr<sshproxy::SFTPClient> client, std::set<std::string> paths) {
  auto ex = co_await asio::this_coro::executor;
  // Shared by the waiter and the removals: after a timeout RemoveAll returns while some removals
  // still run, and they must find the timer and the counter alive.
  struct Wait {
    explicit Wait(asio::any_io_executor ex, size_t n) : timer(ex), left(n) {}
    asio::steady_timer timer;
    size_t left;
  };
  auto wait = std::make_shared<Wait>(ex, paths.size());
  wait->timer.expires_after(kRemovalLimit);
  // The removals run side by side under one timer, so three paths wait 5 seconds at most in all,
  // not 5 each. Path is captured by copy because the set may be gone before a late answer arrives.
  for (const std::string& path : paths) {
    asio::co_spawn(
        ex,
        [client, path, wait]() -> asio::awaitable<void> {
          try {
            co_await client->Remove(path);
          } catch (const std::exception&) {
            // gone already, or the target no longer answers
          }
          // With three paths left goes 3, 2, 1, 0, and the last answer ends the wait early. Failed
          // removals count too. The counter is plain, so these coroutines must not run in
          // parallel.
          if (--wait->left == 0) wait->timer.cancel();
        },
        asio::detached);
  }
  // If all removals have already finished, their cancel came before any wait existed and would not
  // shorten this one. as_tuple returns the cancellation as a value instead of throwing it.
  if (wait->left > 0) co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::shared_ptr<sshproxy::SFTPClient> sftpSession::client() {
  std::lock_guard lock(mu_);
  if (closed_) throw Error("session SFTP fermée");
  // Checked and replaced under the lock, so two requests arriving together share one new client.
  // Requests still holding the broken one keep it alive through their own pointer.
  if (!client_ || client_->broken()) {
    if (client_) client_->Stop("session SFTP remplacée");
    client_ = sshproxy::SFTPClient::Start(conn_, ex_, reply_limit_);
  }
  return client_;
}

void sftpSession::uploading(const std::string& path) {
  std::lock_guard lock(mu_);
  partial_.insert(path);
}

void sftpSession::uploaded(const std::string& path) {
  // Erasing a path that is not there does nothing, so an upload may still call this after close
  // has taken the set.
  std::lock_guard lock(mu_);
  partial_.erase(path);
}

asio::awaitable<void> sftpSession::close() {
  std::shared_ptr<sshproxy::SFTPClient> client;
  std::set<std::string> partial;
  {
    std::lock_guard lock(mu_);
    // A second call returns at once, without waiting for the first to finish its removals.
    if (closed_) co_return;
    closed_ = true;
    // Client and paths are moved out so that the waits below happen without the lock. The
    // destructor then finds client_ null and does not stop it again.
    client = std::move(client_);
    partial = std::move(partial_);
  }
  if (!client) co_return;
  // Removal needs a working client, so it comes before Stop and is skipped for a broken one.
  if (!partial.empty() && !client->broken()) co_await RemoveAll(client, std::move(partial));
  client->Stop("session SFTP fermée");
}

// For "/a/../../b", "a" is pushed, the first ".." pops it, the second finds nothing to pop, and
// "b" gives "/b". Links are not consulted: "/link/.." is "/" wherever the link leads.
std::string cleanRemotePath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) out += "/" + std::string(p);
  return out.empty() ? "/" : out;
}

bool sftpRegistry::add(const std::string& id, std::shared_ptr<sftpSession> session) {
  std::lock_guard lock(mu_);
  // emplace does not replace: for an id already present it returns false and the first session
  // stays.
  return m_.emplace(id, std::move(session)).second;
}

asio::awaitable<void> sftpRegistry::remove(std::string id) {
  std::shared_ptr<sftpSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) co_return;
    // Taken out of the map before closing, so new requests no longer find the session while its
    // partial uploads are being removed. An unknown id has already returned without effect.
    session = std::move(it->second);
    m_.erase(it);
  }
  co_await session->close();
}

std::shared_ptr<sftpSession> sftpRegistry::get(std::string_view id, int64_t user) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end() || it->second->userID != user) return nullptr;
  // The returned pointer shares ownership: a request can go on using the session after remove has
  // dropped it from the map.
  return it->second;
}

std::chrono::steady_clock::duration sftpRegistry::replyLimit() {
  std::lock_guard lock(mu_);
  return reply_limit_;
}

void sftpRegistry::setReplyLimit(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(mu_);
  reply_limit_ = limit;
}

}  // namespace kiv::api
