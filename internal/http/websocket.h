// WebSocket endpoints: a GET request taken over by its handler and spoken to
// as whole messages. Beast's stream stays in websocket.cpp; relays see only
// this interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "internal/http/http.h"

namespace kiv::http {

struct WebSocketOptions {
  std::string subprotocol;  // chosen when the browser offers it; none when empty
  size_t read_limit = 0;    // largest message read from the browser, in bytes
};

// A WebSocket whose operations all run on the executor of its connection.
// One Read may run beside writes; writes are queued and never interleave.
// Every failure throws kiv::Error.
class WebSocket {
 public:
  struct Message {
    bool text = false;
    std::span<const char> data;  // valid until the next Read
  };

  virtual ~WebSocket() = default;

  // The next whole message. Fails when the browser closed the WebSocket, the
  // connection broke, the message was over the read limit or the WebSocket
  // was closed or dropped here.
  virtual asio::awaitable<Message> Read() = 0;
  // One whole message, sent from data without a copy; returns once the
  // connection took it (a slow browser thus slows its writer down).
  virtual asio::awaitable<void> Write(bool text, std::span<const char> data) = 0;
  // The same, dropping the connection when the write has not ended within limit.
  virtual asio::awaitable<void> Write(bool text, std::span<const char> data,
                                      std::chrono::steady_clock::duration limit) = 0;
  // Sends a close with code and an empty reason, waits for the browser's
  // answer and ends the connection; dropped instead after 5 seconds.
  virtual asio::awaitable<void> Close(int code) = 0;
  // Cuts the connection; pending operations fail at once.
  virtual void Drop() = 0;
};

// Upgrades req to a WebSocket and takes the connection over from the HTTP
// server, whose read and write deadlines no longer apply; the handshake's
// answer carries the headers of res. An Origin header naming another host than
// Host is answered 403 "origine refusée" in res, a request that is no valid
// handshake 400 (426 for another protocol version). Null in these cases and
// when the handshake fails: the handler then returns.
asio::awaitable<std::shared_ptr<WebSocket>> Upgrade(Request& req, Response& res,
                                                     const WebSocketOptions& options);

}  // namespace kiv::http
