// The RDP connection to the target, on FreeRDP 2. The bridge makes the TCP
// connection itself and hands it to FreeRDP, which runs the rest of the
// connection (negotiation, TLS, CredSSP with NTLM, the connection sequence)
// in one blocking call; this class configures it, checks the certificate when
// the TLS handshake ends, bounds each step in time and turns a failure into
// the BridgeError of the step that failed. During the session it is driven by
// the session loop, on the loop's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/src/main/certificate.h"
#include "bridge/src/main/clipboard_channel.h"
#include "bridge/src/main/config.h"
#include "bridge/src/main/desktop.h"
#include "bridge/src/main/fd.h"
#include "bridge/src/main/home.h"
#include "bridge/src/main/loop_queue.h"
#include "bridge/src/main/pointer_input.h"

struct rdp_freerdp;
struct _disp_client_context;

namespace bridge::rdpdr {
class FreerdpRdpdr;
}

namespace bridge {

struct DesktopSize {
  uint16_t width;
  uint16_t height;
};

// What the session hears from the target while FreeRDP processes its PDUs.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // Regions of the image that changed, as inclusive rectangles.
  struct Region {
    int left, top, right, bottom;
  };
  virtual void painted(const Image& image, const std::vector<Region>& regions) = 0;
  // The target deactivated the session and activates it again.
  virtual void reactivating() = 0;
  virtual void resized(const Image& image, uint16_t width, uint16_t height) = 0;
  // The pointer's shape (none: hidden) and its position set by the target.
  virtual void pointer_shape(const Image& image, std::optional<Cursor> cursor) = 0;
  virtual void pointer_moved(const Image& image, uint16_t x, uint16_t y) = 0;
  // What the clipboard channel heard from the target.
  virtual void clipboard(const ClipboardEvent& event) = 0;
};

// How a session ended, once processing has failed.
struct SessionEnd {
  enum class Kind {
    Terminated,          // the target ended it, with a reason
    ClosedByTarget,      // the target disconnected it
    ConnectionEnded,     // the connection was closed
    ReactivationFailed,  // the target's reactivation could not be followed
    Error,               // what the target sent could not be processed
  };
  Kind kind;
  std::string text;
};

class Watchdog;

class RdpClient {
 public:
  // Throws a Protocol BridgeError when FreeRDP cannot be set up. The drive's
  // channel, when given, is announced to the target; it must outlive this
  // object.
  explicit RdpClient(const ConnectorConfig& config, rdpdr::FreerdpRdpdr* drive = nullptr);
  ~RdpClient();
  RdpClient(const RdpClient&) = delete;
  RdpClient& operator=(const RdpClient&) = delete;

  // The whole connection sequence over tcp, the certificate pinned to
  // fingerprint. Returns the desktop size that the target settled on.
  DesktopSize open_session(const std::string& fingerprint, Fd tcp);

  // Goes over tcp as far as the end of the TLS handshake, accepting any
  // certificate, and returns the fingerprint of the certificate presented.
  std::string read_certificate(Fd tcp);

  // The session, on the loop's thread.
  void observe(SessionObserver* observer) { observer_ = observer; }
  // What a descriptor that the session waits on stands for.
  enum class Source : unsigned {
    Transport = 1,     // the target's connection
    Channels = 2,      // messages of the virtual channels' threads
    ChannelError = 4,  // a channel failed
    Posted = 8,        // work of the channels' threads for the loop
  };
  struct EventFd {
    int fd;
    Source source;
  };
  // Descriptors that become readable when there is work for process().
  std::vector<EventFd> event_fds();
  // Processes the work of the sources found ready (a mask of Source values),
  // and only theirs; false once the session is over (see end()).
  bool process(unsigned ready);
  SessionEnd end();
  // False when sending failed: the connection is gone.
  bool send(const std::vector<InputEvent>& events);
  enum class Resize { Unavailable, Sent, Failed };
  Resize request_resize(uint16_t width, uint16_t height);
  // Work queued by FreeRDP's channel threads.
  LoopQueue& posted() { return posted_; }
  // The clipboard channel once connected, when the session has one.
  ClipboardChannel* clipboard();
  Image image() const;
  // Takes leave of a connected target.
  void disconnect();

 private:
  enum class Refusal { None, BadHostName, NoCertificate, UnreadableKey, Mismatch, Probed };

  struct Callbacks;
  friend struct Callbacks;

  // The certificate verdict that FreeRDP expects: 2 accepts it for this
  // connection, 0 refuses it.
  int check_certificate(const unsigned char* data, size_t length);
  void on_state(int state);
  // Runs FreeRDP's connection over tcp; throws the failure, except the
  // probe's own refusal of the certificate once it has read it.
  void connect(Fd tcp, const std::string& negotiation_message);
  [[noreturn]] void fail();

  ConnectorConfig config_;
  rdpdr::FreerdpRdpdr* drive_;
  PrivateHome home_;  // before FreeRDP's settings, which need it
  rdp_freerdp* instance_ = nullptr;
  std::optional<Pin> pin_;
  bool probe_ = false;
  Watchdog* watchdog_ = nullptr;
  Refusal refusal_ = Refusal::None;
  std::string presented_;
  bool tls_done_ = false;
  bool connected_ = false;
  // The host name FreeRDP connects to while it takes over the bridge's
  // socket; it keeps pointing at it after the real name is put back.
  char* handover_ = nullptr;
  // A second descriptor of the target connection, which FreeRDP does not
  // close: the watchdog cuts the connection with it, the session loop tells
  // from it whether the target closed the connection.
  Fd target_;
  // The connection states of the attempt under way (FreeRDP's numbering).
  bool connecting_ = false;
  int furthest_state_ = 0;
  // Bytes sent on the connection when CredSSP had sent its first message,
  // which holds no credential.
  uint64_t sent_before_credentials_ = 0;
  int state_ = 0;
  bool attempt_over_ = false;
  uint32_t attempt_error_ = 0;
  std::vector<std::string> attempt_causes_;

  // Not a reason of the Disconnect Provider Ultimatum: none has come.
  static constexpr int kNoUltimatum = -1;
  // The error info that the target itself sent during the session.
  uint32_t error_info_ = 0;

  SessionObserver* observer_ = nullptr;
  LoopQueue posted_;
  std::unique_ptr<ClipboardChannel> clipboard_;
  _disp_client_context* display_ = nullptr;
  bool display_ready_ = false;
};

}  // namespace bridge
