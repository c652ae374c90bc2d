// A WebSocket client for the tests and benchmarks of the relays: one
// connection to the API on loopback, read with time limits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace kiv::http::testing {

class WSClient {
 public:
  struct Message {
    bool text = false;
    std::string data;
  };

  // Opens target ("/api/targets/1/ssh?cols=100") on address ("127.0.0.1:port")
  // with extra request headers (Cookie, Origin ...), over TLS when asked
  // (the certificate is not checked); throws kiv::Error when the upgrade is
  // refused.
  WSClient(const std::string& address, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers, bool tls = false);
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // The next message; nullopt once the server closed the WebSocket or the
  // connection ended (close_code() then tells how). Throws kiv::Error when
  // nothing came within limit.
  std::optional<Message> Read(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Send(bool text, std::string_view data);
  // Sends a close and waits for the server's answer.
  void Close();
  // Drops the connection without a close.
  void Cut();
  // True when nothing more arrived on the connection within limit; the
  // connection stays usable either way.
  bool Quiet(std::chrono::milliseconds limit);
  // The code of the server's close, 0 when none came.
  int close_code() const;
  // The subprotocol the server chose, empty when none.
  const std::string& protocol() const;

  struct Impl;  // wsclient.cpp

 private:
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::http::testing
