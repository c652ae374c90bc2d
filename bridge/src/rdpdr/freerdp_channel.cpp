/*
 * Connects the channel's worker to FreeRDP's C callbacks. load() makes FreeRDP call entry(), which
 * copies the function table and registers init_event; the connect event then opens the channel and
 * registers open_event. Incoming chunks go through the reassembler to the worker, and pump() later
 * writes the worker's replies. Errors met inside callbacks are stored in the worker and surface as
 * exceptions from pump(). Each written buffer stays in in_flight_ until FreeRDP reports on it.
 */
#include "bridge/src/rdpdr/freerdp_channel.h"

#include <cstring>

// After the channel's headers: FreeRDP's macros reuse the protocol's names.
#include <freerdp/channels/channels.h>
#include <freerdp/freerdp.h>
#include <freerdp/svc.h>

namespace bridge::rdpdr {

// A nested type that the header can declare without FreeRDP's headers, while the table itself sits
// in the base class.
struct FreerdpRdpdr::EntryPoints : CHANNEL_ENTRY_POINTS_FREERDP_EX {};

struct FreerdpRdpdr::Callbacks {
  static BOOL VCAPITYPE entry(PCHANNEL_ENTRY_POINTS_EX entry_points, PVOID init_handle) {
    return FreerdpRdpdr::entry(entry_points, init_handle) ? TRUE : FALSE;
  }

  static VOID VCAPITYPE init_event(LPVOID user, LPVOID init_handle, UINT event, LPVOID, UINT) {
    auto* self = static_cast<FreerdpRdpdr*>(user);
    switch (event) {
      case CHANNEL_EVENT_CONNECTED: {
        // Zero-filled and one byte longer than the longest name, so the copy, which brings no
        // terminator, still ends in a null.
        char name[CHANNEL_NAME_LEN + 1] = {};
        std::memcpy(name, Rdpdr::CHANNEL_NAME.data(), Rdpdr::CHANNEL_NAME.size());
        DWORD handle = 0;
        UINT rc = self->entry_points_->pVirtualChannelOpenEx(init_handle, &handle, name,
                                                             open_event);
        self->open_handle_ = handle;
        self->open_ = rc == CHANNEL_RC_OK;
        // A C callback cannot throw, so the failure is left with the worker for pump() to raise.
        if (!self->open_) self->worker_.fail(PduError::other("rdpdr", "cannot open the channel"));
        break;
      }
      case CHANNEL_EVENT_DISCONNECTED:
        if (self->open_) self->entry_points_->pVirtualChannelCloseEx(init_handle, self->open_handle_);
        self->open_ = false;
        break;
      default:
        break;
    }
  }

  static VOID VCAPITYPE open_event(LPVOID user, DWORD, UINT event, LPVOID data, UINT32 length,
                                   UINT32 total_length, UINT32 flags) {
    auto* self = static_cast<FreerdpRdpdr*>(user);
    switch (event) {
      case CHANNEL_EVENT_DATA_RECEIVED:
        self->received(data, length, total_length, flags);
        break;
      case CHANNEL_EVENT_WRITE_COMPLETE:
      case CHANNEL_EVENT_WRITE_CANCELLED: {
        auto* buffer = static_cast<std::string*>(data);
        // A buffer is deleted only if it was still in the set, so a repeated report for the same
        // pointer does not free it twice.
        if (self->in_flight_.erase(buffer) != 0) delete buffer;
        break;
      }
      default:
        break;
    }
  }
};

FreerdpRdpdr::FreerdpRdpdr(std::unique_ptr<Rdpdr> channel)
    : worker_(std::move(channel)), entry_points_(std::make_unique<EntryPoints>()) {}

FreerdpRdpdr::~FreerdpRdpdr() {
  for (std::string* buffer : in_flight_) delete buffer;
}

bool FreerdpRdpdr::load(rdp_channels* channels, rdp_settings* settings) {
  return freerdp_channels_client_load_ex(channels, settings, Callbacks::entry, this) == 0;
}

bool FreerdpRdpdr::entry(void* entry_points, void* init_handle) {
  auto* points = static_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entry_points);
  // The size is tested before the later fields are read, since a shorter table would not contain
  // them.
  if (points == nullptr || points->cbSize < sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) ||
      points->MagicNumber != FREERDP_CHANNEL_MAGIC_NUMBER || points->pExtendedData == nullptr) {
    return false;
  }
  auto* self = static_cast<FreerdpRdpdr*>(points->pExtendedData);
  // Copied by value, so later calls do not depend on how long FreeRDP keeps its own table.
  static_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX&>(*self->entry_points_) = *points;
  self->init_handle_ = init_handle;
  CHANNEL_DEF def{};
  std::memcpy(def.name, Rdpdr::CHANNEL_NAME.data(), Rdpdr::CHANNEL_NAME.size());
  def.options =
      CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP | CHANNEL_OPTION_COMPRESS_RDP;
  // Passing self as the user parameter is what lets both event callbacks find this object again.
  return self->entry_points_->pVirtualChannelInitEx(self, nullptr, init_handle, &def, 1,
                                                    VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                    Callbacks::init_event) == CHANNEL_RC_OK;
}

void FreerdpRdpdr::received(const void* data, uint32_t length, uint32_t total_length,
                            uint32_t flags) {
  // FreeRDP's callbacks are C: nothing may be thrown through them.
  try {
    std::string_view chunk(static_cast<const char*>(data), data == nullptr ? 0 : length);
    if (std::optional<std::string> pdu = reassembler_.feed(chunk, total_length, flags)) {
      worker_.submit(std::move(*pdu));
    }
  } catch (const PduError& e) {
    worker_.fail(e);
  } catch (const std::exception& e) {
    worker_.fail(PduError::other("rdpdr", e.what()));
  }
}

void FreerdpRdpdr::pump() {
  ChannelWorker::Output out = worker_.take();
  for (std::string& message : out.messages) {
    if (!open_) break;
    // FreeRDP keeps using the bytes after the write call returns, so they live on the heap; the
    // same pointer goes along as user data and comes back in the completion event.
    auto* buffer = new std::string(std::move(message));
    // Recorded before the write, so that a completion arriving during the call would find the
    // buffer.
    in_flight_.insert(buffer);
    UINT rc = entry_points_->pVirtualChannelWriteEx(init_handle_, open_handle_, buffer->data(),
                                                    static_cast<ULONG>(buffer->size()), buffer);
    if (rc != CHANNEL_RC_OK) {
      in_flight_.erase(buffer);
      delete buffer;
      throw PduError::other("rdpdr", "channel write refused (" + std::to_string(rc) + ")");
    }
  }
  // Raised after the loop, so replies produced before the failure are still written first.
  if (out.error) throw *out.error;
}

}  // namespace bridge::rdpdr
