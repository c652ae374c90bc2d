// Test support for the API: a server started on a free loopback port over a
// fresh database (KIV_TEST_DATABASE_URL), and signed-in callers. Endpoint
// tests mount their routes through the real frame.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/http/io_pool.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/store/testdb.h"

namespace kiv::api::testing {

// A configuration fit for tests: loopback, any port, plain cookies.
config::Config TestConfig();

class TestServer {
 public:
  explicit TestServer(config::Config cfg = TestConfig(), std::vector<Route> extra = {},
                      FileTree files = {}, http::ListenerOptions options = {});
  ~TestServer();

  store::Store& st() { return db_.store(); }
  store::testing::TestDB& db() { return db_; }
  Server& server() { return *server_; }
  http::Listener& listener() { return *listener_; }
  boost::asio::io_context& ioc() { return pool_.Main(); }
  const std::string& address() const { return address_; }

  http::testing::Reply Do(const http::testing::Call& call) { return http::testing::Do(address_, call); }

  // The clock of the authentication service and the rate limiter: the
  // system's until a test stops it at a time of its own (TOTP steps, token
  // refills), so that a slow run crosses no boundary.
  void SetNow(store::Time t);
  store::Time Now();

  // A new account (administrator or not) with a web session of that stage;
  // returns the "Cookie" header value that presents it.
  std::string SignIn(const std::string& username, bool admin = false,
                     std::string_view stage = auth::kStageFull);

 private:
  store::testing::TestDB db_;
  config::Config cfg_;
  std::mutex clock_mu_;
  std::optional<store::Time> now_;
  std::optional<auth::Service> auth_;
  std::unique_ptr<Server> server_;
  // Two io threads, as the server runs them; they serve until the destructor
  // stops them, even once a test has shut the listener down.
  http::IOPool pool_{2};
  std::unique_ptr<http::Listener> listener_;
  std::string address_;
};

// A signed-in caller: each request presents its cookie, and a JSON body (when
// given) goes with its content type.
struct Browser {
  TestServer& ts;
  std::string cookie;

  http::testing::Reply Send(const std::string& method, const std::string& path,
             const nlohmann::json& body = nullptr);
};

// piece written n times (long names and texts for the limits).
std::string Repeat(std::string_view piece, int n);

}  // namespace kiv::api::testing
