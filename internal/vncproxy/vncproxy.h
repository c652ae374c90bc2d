// The opening of the RFB protocol on both sides of a desktop session, so that
// the server stands between the browser's VNC viewer and a VNC server (or the
// RDP bridge) without the target's password ever reaching the browser:
// - towards the target (client role): DialAndAuth, Handshake;
// - towards the browser (server role): AcceptClient, RejectClient;
// - RelayWithoutClipboard: the browser-to-target direction of a desktop whose
//   clipboard is off.
// Both handshakes stop right after the security phase: the browser's
// ClientInit, the target's ServerInit and all later messages belong to the
// relay.
//
// Everything here is an asio coroutine that never blocks its thread. The
// streams of one session and the coroutines using them must run on one strand
// (or a single-threaded context).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "internal/base/errors.h"

namespace kiv::vncproxy {

namespace asio = boost::asio;

// The end of a stream: the peer closed it, or it was closed here.
inline constexpr kiv::Sentinel ErrClosed{"connexion fermée"};

// One side of a desktop session as a byte stream: the target's TCP connection,
// the bridge's pipes, the browser's WebSocket. One ReadSome and one Write may
// be in flight at once. Failures throw kiv::Error; at the end of the stream it
// carries ErrClosed.
class Stream {
 public:
  virtual ~Stream() = default;

  // At least one byte, at most buf.size(); never reads past what it returns.
  virtual asio::awaitable<std::size_t> ReadSome(std::span<char> buf) = 0;
  // All of data.
  virtual asio::awaitable<void> Write(std::span<const char> data) = 0;
};

// A TCP connection as a Stream; it owns the socket.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::size_t> ReadSome(std::span<char> buf) override;
  asio::awaitable<void> Write(std::span<const char> data) override;

  // Pending operations then fail with ErrClosed; a second close does nothing.
  void Close();
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Connects to the VNC server at host:port and runs the client opening with
// password (only its first 8 bytes count), up to the security result.
// The connection is bounded by deadline and by 10 seconds, the opening by 15
// seconds; a stop request cuts either at once. The socket has TCP keep-alive
// every 30 seconds. The connection runs on the caller's executor.
// Fails with "cible injoignable (<adresse>) : <cause>" when the connection
// cannot be made, else with the opening's error.
asio::awaitable<std::unique_ptr<TcpStream>> DialAndAuth(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop, std::string host,
    int port, std::string password);

// The client opening without password, on a target that offers no
// authentication (the RDP bridge's pipes).
asio::awaitable<void> Handshake(Stream& target);

// The server opening towards the browser: RFB 3.8, security type None only,
// security result 0. The browser's ClientInit is left unread.
asio::awaitable<void> AcceptClient(Stream& browser);

// Answers the browser's opening with a refusal carrying reason (written in
// Latin-1, "?" for characters beyond it). Never fails: the session is over
// anyway.
asio::awaitable<void> RejectClient(Stream& browser, std::string reason);

// Called with the number of bytes each write handed to the target.
using OnForward = std::function<void(std::size_t)>;

// Copies the browser's stream to the target message by message: the
// ClientInit byte unchanged, then every client message except ClientCutText
// (dropped), with the extended-clipboard and extended-mouse-buttons
// pseudo-encodings removed from SetEncodings. Complete messages that arrive
// together go out in one write; a message is never split across writes.
// Returns only by throwing: the read or write failure (ErrClosed when the
// browser closed), or the message that cannot be relayed.
asio::awaitable<void> RelayWithoutClipboard(Stream& target, Stream& browser,
                                            OnForward on_forward);

}  // namespace kiv::vncproxy
