// The HTTP/1.1 server: accepts connections on one address, over TLS or plain
// TCP, reads requests with time limits and hands them to a handler. Each
// connection runs as one coroutine on its own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/http/http.h"

namespace boost::asio {
class io_context;
}
namespace boost::asio::ssl {
class context;
}

namespace kiv::http {

struct ListenerOptions {
  std::string address;                          // "host:port"; an empty host listens everywhere
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain HTTP
  std::chrono::seconds read_header_timeout{10};
  std::chrono::seconds read_timeout{30};  // the whole request, from its first byte
  std::chrono::seconds idle_timeout{120};
  // Sets the headers every answer carries (Server::frameHeaders), for the
  // answers the listener writes itself: requests it cannot hand to the
  // handler. The path is empty when the request has none yet.
  std::function<void(std::string_view path, Headers& h)> frame_headers;
  // The strand each new connection runs on (IOPool::Next); when empty, a new
  // strand of the listener's io_context.
  std::function<boost::asio::any_io_executor()> connection_executor;
};

class Listener {
 public:
  // Binds and listens; throws kiv::Error when the address is unusable or in use.
  Listener(boost::asio::io_context& ioc, ListenerOptions options, HandlerFunc handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "127.0.0.1:43125".
  std::string Address() const;

  // Accepts connections until Shutdown; throws kiv::Error when accepting fails.
  asio::awaitable<void> Serve();

  // Stops accepting, closes idle connections and waits for the requests in
  // progress; throws kiv::Error when some are still running at the deadline.
  // Connections taken over (WebSocket) are not waited for.
  asio::awaitable<void> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::http
