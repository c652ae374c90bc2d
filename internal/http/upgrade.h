// The listener's half of a WebSocket upgrade: the connection's stream and the
// request's header, handed to websocket.cpp, which answers the handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "internal/http/http.h"

namespace kiv::http {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Throws the refusal (kiv::Error) of a request that is no valid WebSocket
// handshake, so that it is answered by the server like any other answer
// instead of by the WebSocket library.
void CheckUpgrade(const UpgradeRequest& req);

// Answers the handshake (checked by CheckUpgrade) with the answer's headers.
// The stream must outlive the WebSocket. Throws kiv::Error when the handshake fails.
asio::awaitable<std::shared_ptr<WebSocket>> AcceptWebSocket(boost::beast::tcp_stream& stream,
                                                             const UpgradeRequest& req,
                                                             const WebSocketOptions& options,
                                                             const Headers& answer);
asio::awaitable<std::shared_ptr<WebSocket>> AcceptWebSocket(
    boost::beast::ssl_stream<boost::beast::tcp_stream&>& stream, const UpgradeRequest& req,
    const WebSocketOptions& options, const Headers& answer);

}  // namespace kiv::http
