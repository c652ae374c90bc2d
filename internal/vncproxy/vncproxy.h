// The opening of the RFB protocol on both sides of a desktop session, so that
// the server stands between the browser's VNC viewer and a VNC server (or the
// RDP bridge) without the target's password ever reaching the browser:
// - towards the target (client role): DialAndAuth, Handshake;
// - towards the browser (server role): AcceptClient, RejectClient;
// - RelayWithoutClipboard and TargetFilter: the two directions of a desktop
//   whose clipboard is off.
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
#include <cstdint>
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

// The size of a pixel in the target's stream while the clipboard is off, in
// bytes, shared by the two directions of one desktop on its strand. The
// target's stream is framed as the browser's viewer (noVNC) reads it: raw
// pixels in the size the viewer picks when it reads the ServerInit (1 byte for
// a desktop named "Intel(r) AMT KVM", else 4, whatever the target offers),
// cursor and RRE pixels always in 4. The viewer at once asks the target for
// that size; a browser that asks for another, or lets the target send pixels
// in another, ends the session.
struct PixelSize {
  int server = 0;  // the ServerInit's, the target's own until the browser sets one
  int viewer = 0;  // raw pixels as the viewer reads them, known from the ServerInit
  // The bits per pixel that RFB allows: 8, 16 or 32.
  static bool Valid(int bits);
};

// Copies the browser's stream to the target message by message: the
// ClientInit byte unchanged, then every client message except ClientCutText
// (dropped), with SetEncodings cut down to the encodings that TargetFilter
// frames as the viewer reads them (so never the extended clipboard). Before
// anything but SetPixelFormat goes to the target, the target's pixels must be
// the viewer's size (pixels.viewer), set by SetPixelFormat or its own; a
// SetPixelFormat of another size fails at any time.
// Complete messages that arrive together go out in one write; a message is
// never split across writes.
// Returns only by throwing: the read or write failure (ErrClosed when the
// browser closed), or the message that cannot be relayed.
asio::awaitable<void> RelayWithoutClipboard(Stream& target, Stream& browser,
                                            OnForward on_forward, PixelSize& pixels);

// The target-to-browser direction of a desktop whose clipboard is off: the
// target's stream from its ServerInit on, without any ServerCutText (plain or
// extended). Messages are framed from their headers as they stream past; a
// message type or an encoding it cannot frame fails, never passed on blindly.
class TargetFilter {
 public:
  // Free bytes that Pass needs in front of what was read.
  static constexpr size_t kRoom = 24;

  explicit TargetFilter(PixelSize& pixels) : pixels_(pixels) {}

  // buf holds kRoom free bytes, then the bytes just read from the target.
  // Returns what the browser gets of them, within buf: a header cut by the
  // end of the read is held back until the read that completes it. Throws
  // kiv::Error on what it cannot frame ("message inattendu de la cible
  // (<type>)", "encodage inattendu de la cible (<encoding>)", or a pixel
  // format of the ServerInit that RFB does not allow); it is not used again
  // after that.
  std::span<const char> Pass(std::span<char> buf);

 private:
  // What the next header is.
  // kServerName: the desktop's name, read only when its length is the one
  // name that changes what the viewer reads.
  enum class Part : uint8_t { kServerInit, kServerName, kMessage, kRect, kRectLength };

  size_t HeaderSize(uint8_t first) const;
  // The header is whole at h: what follows it, and the next part.
  void Parse(const char* h);
  void ParseMessage(const char* h);
  void ParseRect(const char* h);
  void NextRect();

  PixelSize& pixels_;
  Part part_ = Part::kServerInit;
  char held_[kRoom];
  size_t held_size_ = 0;
  uint64_t body_ = 0;  // bytes after the last header, before the next one
  bool drop_ = false;  // they belong to a ServerCutText
  uint32_t rects_ = 0;  // rectangles left in the update
  int32_t encoding_ = 0;  // of the rectangle whose header is being read
};

}  // namespace kiv::vncproxy
