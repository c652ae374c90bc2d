/*
 * Runs the real channel, with its worker and reassembler, against a fake FreeRDP function table.
 * The fake records what the channel registers, opens, writes and closes, and plays events and
 * chunks back through the callbacks it was given. Replies come from the worker asynchronously, so
 * tests wait on the wake-up descriptor before they pump. The cases cover a full handshake, a
 * malformed chunk and refused entry points.
 */
#include "bridge/src/rdpdr/freerdp_channel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/testing.h"

// After the channel's headers: FreeRDP's macros reuse the protocol's names.
#include <freerdp/svc.h>

namespace bridge::rdpdr {
namespace {

using namespace testing;

// FreeRDP's side of the static channel interface, as the channel sees it.
struct FakeFreerdp {
  // The table holds plain function pointers with no room for a fake's address, so they reach it
  // through this. The constructor sets it, so the fake built last receives the calls and one fake
  // should be in use at a time.
  static FakeFreerdp* current;

  static UINT VCAPITYPE init(LPVOID user, LPVOID, LPVOID init_handle, PCHANNEL_DEF channel,
                             INT count, ULONG, PCHANNEL_INIT_EVENT_EX_FN proc) {
    current->user = user;
    current->init_handle = init_handle;
    current->name = std::string(channel->name);
    current->count = count;
    current->init_proc = proc;
    return CHANNEL_RC_OK;
  }
  // Hands out handle 7, which write() insists on and the first test expects to see closed.
  static UINT VCAPITYPE open(LPVOID, LPDWORD handle, PCHAR name, PCHANNEL_OPEN_EVENT_EX_FN proc) {
    current->opened = name;
    current->open_proc = proc;
    *handle = 7;
    return CHANNEL_RC_OK;
  }
  static UINT VCAPITYPE close(LPVOID, DWORD handle) {
    current->closed = handle;
    return CHANNEL_RC_OK;
  }
  // Copies the bytes for the assertions but leaves the write pending, so the channel has to keep
  // its buffer until complete() reports it.
  static UINT VCAPITYPE write(LPVOID, DWORD handle, LPVOID data, ULONG length, LPVOID user_data) {
    if (handle != 7) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    current->written.emplace_back(static_cast<char*>(data), length);
    current->pending.push_back(user_data);
    return CHANNEL_RC_OK;
  }

  // pExtendedData stays null here; a test that wants entry() to succeed must set it first.
  FakeFreerdp() {
    current = this;
    points.cbSize = sizeof points;
    points.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
    points.pVirtualChannelInitEx = init;
    points.pVirtualChannelOpenEx = open;
    points.pVirtualChannelCloseEx = close;
    points.pVirtualChannelWriteEx = write;
    points.MagicNumber = FREERDP_CHANNEL_MAGIC_NUMBER;
  }
  void event(UINT e) { init_proc(user, init_handle, e, nullptr, 0); }
  void chunk(const std::string& data, uint32_t total, uint32_t flags) {
    open_proc(user, 7, CHANNEL_EVENT_DATA_RECEIVED, const_cast<char*>(data.data()),
              static_cast<UINT32>(data.size()), total, flags);
  }
  // What FreeRDP does once it has sent the queued writes.
  void complete() {
    // Returns each pointer that write() received, upon which the channel frees the buffer; the
    // list is then cleared because those pointers are dead.
    for (void* p : pending) open_proc(user, 7, CHANNEL_EVENT_WRITE_COMPLETE, p, 0, 0, 0);
    pending.clear();
  }

  CHANNEL_ENTRY_POINTS_FREERDP_EX points{};
  void* user = nullptr;
  void* init_handle = nullptr;
  std::string name;
  int count = 0;
  PCHANNEL_INIT_EVENT_EX_FN init_proc = nullptr;
  PCHANNEL_OPEN_EVENT_EX_FN open_proc = nullptr;
  std::string opened;
  DWORD closed = 0;
  std::vector<std::string> written;
  std::vector<void*> pending;
};
FakeFreerdp* FakeFreerdp::current = nullptr;

// Gives no replies of its own, so whatever the fake sees written comes from Rdpdr itself.
class NoBackend : public RedirectionBackend {
  void handle_device_announce_response(const ServerDeviceAnnounceResponse&) override {}
  void handle_smart_card_call(const DeviceControlRequest&, const ScardCall&) override {}
  std::vector<RdpdrPdu> handle_drive_io_request(const ServerDriveIoRequest&) override { return {}; }
  std::vector<RdpdrPdu> handle_user_logged_on(Rdpdr&) override { return {}; }
  std::vector<RdpdrPdu> handle_printer_io_request(const PrinterIoRequest&) override { return {}; }
};

// Calls entry() directly in place of load(), so no FreeRDP context is needed.
struct Loaded {
  Loaded() : channel(std::make_unique<Rdpdr>(std::make_unique<NoBackend>(), "KIV")) {
    fake.points.pExtendedData = &channel;
    // The init handle is an arbitrary value that is compared and never dereferenced.
    EXPECT_TRUE(FreerdpRdpdr::entry(&fake.points, reinterpret_cast<void*>(0x1234)));
  }
  // Pumps as the session loop does when the wake-up fires, for at most 10 s.
  void pump_until(size_t writes) {
    // Stops early once enough writes have arrived. If time runs out it returns quietly, so the
    // caller must check the count itself.
    for (int i = 0; i < 100 && fake.written.size() < writes; ++i) {
      pollfd p{channel.wake_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) channel.pump();
    }
  }

  FakeFreerdp fake;
  FreerdpRdpdr channel;
};

// Twelve bytes long, which is the total that the tests announce with its chunks.
const std::string ANNOUNCE = bytes({0x72, 0x44, 0x6E, 0x49, 1, 0, 0x0C, 0, 5, 0, 0, 0});

TEST(FreerdpRdpdr, RegistersOpensAndAnswersThroughFreerdp) {
  Loaded l;
  EXPECT_EQ(l.fake.name, "rdpdr");
  EXPECT_EQ(l.fake.count, 1);
  EXPECT_EQ(l.fake.init_handle, reinterpret_cast<void*>(0x1234));
  l.fake.event(CHANNEL_EVENT_CONNECTED);
  EXPECT_EQ(l.fake.opened, "rdpdr");
  // Split as 5 + 7 bytes, so neither chunk holds the whole message and an answer proves that they
  // were joined.
  l.fake.chunk(ANNOUNCE.substr(0, 5), 12, CHUNK_FIRST);
  l.fake.chunk(ANNOUNCE.substr(5), 12, CHUNK_LAST);
  l.pump_until(2);
  ASSERT_EQ(l.fake.written.size(), 2u);
  EXPECT_EQ(l.fake.written[0], bytes({0x72, 0x44, 0x43, 0x43, 1, 0, 0x0C, 0, 5, 0, 0, 0}));
  // Only the first four bytes are compared; the rest of this reply is left open.
  EXPECT_EQ(l.fake.written[1].substr(0, 4), bytes({0x72, 0x44, 0x4E, 0x43}));
  l.fake.complete();
  l.fake.event(CHANNEL_EVENT_DISCONNECTED);
  // Shows that the handle given out by open() was kept and passed back on disconnect.
  EXPECT_EQ(l.fake.closed, 7u);
}

TEST(FreerdpRdpdr, BrokenChunksFailThePump) {
  Loaded l;
  l.fake.event(CHANNEL_EVENT_CONNECTED);
  // Two bytes against an announced total of one make the reassembler throw; received() must catch
  // that and hand it to the worker.
  l.fake.chunk("xy", 1, CHUNK_FIRST | CHUNK_LAST);
  pollfd p{l.channel.wake_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_THROW(l.channel.pump(), PduError);
  // Later chunks are dropped.
  l.fake.chunk(ANNOUNCE, 12, CHUNK_FIRST | CHUNK_LAST);
  // No wake-up within 200 ms means that the valid announce produced nothing after the failure, and
  // that pump() had cleared the earlier signal.
  EXPECT_EQ(::poll(&p, 1, 200), 0);
}

TEST(FreerdpRdpdr, RefusesEntryPointsThatAreNotFreerdps) {
  FakeFreerdp fake;
  // Size and magic number are valid here, so the null extended data alone causes the refusal.
  EXPECT_FALSE(FreerdpRdpdr::entry(&fake.points, nullptr));
  fake.points.MagicNumber = 0;
  int data = 0;
  // Now the extended data is set and the magic number is wrong. The pointer leads to an int, so
  // entry() must refuse before it treats it as a channel.
  fake.points.pExtendedData = &data;
  EXPECT_FALSE(FreerdpRdpdr::entry(&fake.points, nullptr));
}

}  // namespace
}  // namespace bridge::rdpdr
