// Plain request and answer types seen by handlers. The network types (Beast
// streams and parsers) stay in the listener, so that endpoint files compile
// without them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/blocking.h"

namespace kiv::auth {
struct Identity;
}

namespace kiv::http {

namespace asio = boost::asio;

class WebSocket;          // websocket.h
struct WebSocketOptions;  // websocket.h

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What the listener lends a request: its body, read on demand, and the
// connection itself.
class Connection {
 public:
  virtual ~Connection() = default;
  // Up to buf.size() bytes of the body; 0 at its end. Throws kiv::Error when
  // the client breaks off or the read deadline passes.
  virtual asio::awaitable<size_t> ReadBody(std::span<char> buf) = 0;
  // Replaces the request's read deadline, counted from now.
  virtual void SetReadTimeout(std::chrono::seconds timeout) = 0;
  // True once the client has closed its side of the connection, or it broke,
  // while the request runs: a handler of long work then stops.
  virtual bool Gone() = 0;
  // Answers the request's WebSocket handshake with the answer's headers and
  // hands the connection over (use Upgrade of websocket.h); the server then
  // writes no answer, sets no deadline and no longer waits for the request at
  // a stop. Throws kiv::Error when the handshake fails; a request that is no
  // valid handshake is refused before anything is taken over.
  virtual asio::awaitable<std::shared_ptr<WebSocket>> TakeOver(const WebSocketOptions& options,
                                                               const Headers& answer) = 0;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // decoded path
  std::string query;   // raw text after '?'
  Headers headers;
  std::string peer;  // "host:port" of the client's socket
  std::optional<uint64_t> content_length;
  std::map<std::string, std::string, std::less<>> path_values;  // "{id}" → "42"
  std::shared_ptr<const auth::Identity> identity;                // set by require
  Connection* conn = nullptr;

  // The decoded path value of a "{name}" segment, empty when the route has none.
  std::string_view PathValue(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// Reads the whole body, at most limit bytes; false when it holds more.
asio::awaitable<bool> ReadAll(Request& req, size_t limit, std::string& out);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body produced piece by piece instead of `body` (files, downloads): each
  // call fills part of the buffer and returns the count, 0 at the end; one
  // that blocks runs itself on a blocking pool. An exception breaks the
  // connection off.
  std::function<asio::awaitable<size_t>(std::span<char>)> source;
  // Length of what source yields when known (sent as Content-Length).
  std::optional<uint64_t> source_length;
};

using HandlerFunc = std::function<asio::awaitable<void>(Request&, Response&)>;

// %XX sequences decoded ('+' kept unless plus_is_space).
std::string PercentDecode(std::string_view text, bool plus_is_space = false);

// The host and optional port of an absolute URL as written (an Origin header),
// or nullopt when the text is not one.
std::optional<std::string_view> URLHost(std::string_view url);

}  // namespace kiv::http
