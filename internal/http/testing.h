// Test support for the HTTP frame: a listener on a free loopback port served
// by threads of its own, and a plain HTTP client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/http.h"
#include "internal/http/io_pool.h"
#include "internal/http/listener.h"

namespace kiv::http::testing {

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;

  nlohmann::json JSON() const { return nlohmann::json::parse(body); }
  // The keys of the answer's object at that JSON pointer, in the order sent.
  std::vector<std::string> Keys(const std::string& pointer = "") const;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // send the body in chunked transfer coding
};

// One request on a new connection ("host:port"); Host is set unless given.
Reply Do(const std::string& address, const Call& call);
// The bytes of request as they stand on a new connection, and the first
// answer (its head only for 101 Switching Protocols).
Reply Raw(const std::string& address, const std::string& request);

// A listener on 127.0.0.1 and a free port, served by io_threads io threads
// until its destructor has shut it down.
class TestListener {
 public:
  explicit TestListener(HandlerFunc handler, ListenerOptions options = {}, unsigned io_threads = 2);
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  const std::string& address() const { return address_; }
  Reply Do(const Call& call) { return testing::Do(address_, call); }

 private:
  IOPool pool_;
  std::unique_ptr<Listener> listener_;
  std::string address_;
};

}  // namespace kiv::http::testing
