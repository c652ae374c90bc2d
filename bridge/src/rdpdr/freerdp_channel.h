// The device-redirection channel on FreeRDP's static virtual channel
// interface. FreeRDP hands over the server's chunks on the session loop's
// thread; they are put together and queued to the channel's worker. The loop
// polls wake_fd() and calls pump(), which writes the replies in order.
//
// FreeRDP's headers stay out of this one: their macros use the protocol's
// names that the channel's own headers declare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "bridge/src/rdpdr/channel_worker.h"
#include "bridge/src/rdpdr/rdpdr.h"
#include "bridge/src/rdpdr/reassembly.h"

struct rdp_channels;
struct rdp_settings;

namespace bridge::rdpdr {

class FreerdpRdpdr {
 public:
  explicit FreerdpRdpdr(std::unique_ptr<Rdpdr> channel);
  // Frees what FreeRDP never gave back; FreeRDP's context must be gone by then.
  ~FreerdpRdpdr();
  FreerdpRdpdr(const FreerdpRdpdr&) = delete;
  FreerdpRdpdr& operator=(const FreerdpRdpdr&) = delete;

  // Adds the channel to the client's static channels; from PreConnect. This
  // object must outlive the FreeRDP context.
  bool load(rdp_channels* channels, rdp_settings* settings);

  int wake_fd() const { return worker_.wake_fd(); }
  // Writes the replies that are ready. Throws PduError once the channel has
  // failed: the target broke the protocol and the session ends.
  void pump();

  // What load() gives FreeRDP as the channel's VirtualChannelEntryEx: its
  // entry points (FreeRDP's extended ones, with this object as their extended
  // data) and its init handle.
  static bool entry(void* entry_points, void* init_handle);

 private:
  struct Callbacks;
  friend struct Callbacks;
  struct EntryPoints;

  void received(const void* data, uint32_t length, uint32_t total_length, uint32_t flags);

  ChannelWorker worker_;
  Reassembler reassembler_;
  std::unique_ptr<EntryPoints> entry_points_;
  void* init_handle_ = nullptr;
  uint32_t open_handle_ = 0;
  bool open_ = false;
  // Replies that FreeRDP holds until it reports them written or cancelled.
  std::unordered_set<std::string*> in_flight_;
};

}  // namespace bridge::rdpdr
