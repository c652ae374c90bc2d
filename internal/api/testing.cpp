/*
 * Runs a complete API server inside the test process. The constructor builds the authentication
 * service, the server and its listener in that order, then starts serving on the thread pool.
 * SignIn writes an account and a session straight into the store, and the cookie it returns is
 * what Browser::Send presents. The clock is shared between the test and the server's threads, so a
 * mutex guards it. The destructor ends relays, listener and blocking work before it stops the pool
 * they run on.
 */
#include "internal/api/testing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "internal/base/log.h"
#include "internal/http/blocking.h"

namespace kiv::api::testing {
using http::BlockingInFlight;
using http::Headers;
using http::Listener;
using http::ListenerOptions;


void TestServer::SetNow(store::Time t) {
  std::lock_guard lock(clock_mu_);
  now_ = t;
}

store::Time TestServer::Now() {
  std::lock_guard lock(clock_mu_);
  return now_.value_or(std::chrono::system_clock::now());
}

config::Config TestConfig() {
  config::Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.MasterKey = std::string(32, 'k');
  cfg.CookieSecure = false;
  cfg.Issuer = "Kiv";
  cfg.FileTransfer = false;
  return cfg;
}

TestServer::TestServer(config::Config cfg, std::vector<Route> extra, FileTree files,
                       ListenerOptions options)
    : cfg_(std::move(cfg)) {
  auth_.emplace(db_.store(), cfg_, secure::Box(cfg_.MasterKey), [this] { return Now(); });
  server_ = New(cfg_, db_.store(), *auth_, files);
  options.address = cfg_.ListenAddr;
  // The callback keeps a bare pointer, so server_ must outlive the listener; the member order in
  // the class ensures it.
  options.frame_headers = [s = server_.get()](std::string_view path, Headers& h) { s->frameHeaders(path, h); };
  if (!options.connection_executor) options.connection_executor = [this] { return pool_.Next(); };
  listener_ = std::make_unique<Listener>(pool_.Main(), std::move(options), server_->Mount(extra));
  address_ = listener_->Address();
  boost::asio::co_spawn(pool_.Main(), listener_->Serve(), [](std::exception_ptr e) {
    if (e) log::Error("écoute de test", {{"err", Message(e)}});
  });
}

// Sessions and blocking work still running (a test that failed halfway) end
// before the server they use goes.
TestServer::~TestServer() {
  // One deadline covers all the waits below: 20 seconds in total, not for each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  server_->relays().EndAll("arrêt du service");
  try {
    // get() blocks until the pool has run the shutdown, so the pool must still be running and this
    // must not be one of its threads.
    boost::asio::co_spawn(pool_.Main(), listener_->Shutdown(deadline), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    log::Error("arrêt du serveur de test", {{"err", e.what()}});
  }
  server_->relays().WaitEmpty(deadline);
  while (BlockingInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pool_.Stop();
}

std::string TestServer::SignIn(const std::string& username, bool admin, std::string_view stage) {
  int64_t id = st().CreateUser(username, "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$a2V5", admin);
  std::string token = "jeton-" + username;
  // The store gets the token's hash and the cookie the token itself. Expiry follows the system
  // clock, which SetNow does not move.
  st().CreateSession(auth::HashToken(token), id, stage,
                     std::chrono::system_clock::now() + std::chrono::hours(1), "127.0.0.1", "test");
  return server_->cookieName() + "=" + token;
}

http::testing::Reply Browser::Send(const std::string& method, const std::string& path,
                    const nlohmann::json& body) {
  http::testing::Call call{method, path, {{"Cookie", cookie}}};
  if (!body.is_null()) {
    call.headers.push_back({"Content-Type", "application/json"});
    call.body = body.dump();
  }
  return ts.Do(call);
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace kiv::api::testing
