/*
 * Exercises the worker with a backend that the test can hold still, so that queue states which
 * normally pass quickly can be observed. Each test submits requests through a Worker fixture,
 * opens the gate when it wants progress, and gathers replies by polling the wake-up descriptor as
 * a session loop would. Completion numbers tie the replies to their requests.
 */
#include "bridge/src/rdpdr/channel_worker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "bridge/src/rdpdr/ntstatus.h"
#include "bridge/src/rdpdr/testing.h"

namespace bridge::rdpdr {
namespace {

using namespace testing;

// Answers every drive request with a read reply of reply_size bytes, after
// the gate opens.
class GatedBackend : public RedirectionBackend {
 public:
  explicit GatedBackend(std::shared_future<void> gate, size_t reply_size = 0)
      : gate_(std::move(gate)), reply_size_(reply_size) {}
  void handle_device_announce_response(const ServerDeviceAnnounceResponse&) override {}
  void handle_smart_card_call(const DeviceControlRequest&, const ScardCall&) override {}
  std::vector<RdpdrPdu> handle_drive_io_request(const ServerDriveIoRequest& request) override {
    // Blocks the worker thread, not the test; the call is counted only once the gate is open.
    gate_.wait();
    ++calls;
    const DeviceIoRequest& io = std::visit([](const auto& q) -> const DeviceIoRequest& { return q.io; }, request);
    return {DeviceReadResponse{DeviceIoResponse::to(io, STATUS_SUCCESS), std::string(reply_size_, 'r')}};
  }
  std::vector<RdpdrPdu> handle_user_logged_on(Rdpdr&) override { return {}; }
  std::vector<RdpdrPdu> handle_printer_io_request(const PrinterIoRequest&) override { return {}; }

  std::atomic<int> calls = 0;

 private:
  std::shared_future<void> gate_;
  size_t reply_size_;
};

// Owns the gate and the channel worker; backend is a borrowed pointer, valid only while worker
// lives.
struct Worker {
  explicit Worker(size_t reply_size = 0) {
    auto b = std::make_unique<GatedBackend>(open.get_future().share(), reply_size);
    backend = b.get();
    auto channel = std::make_unique<Rdpdr>(std::move(b), "KIV");
    channel->with_drives(std::vector<std::pair<uint32_t, std::string>>{{1, "Kiv"}});
    worker = std::make_unique<ChannelWorker>(std::move(channel));
  }
  ~Worker() {
    // The gate must open first: destroying the worker joins its thread, which would wait forever
    // in a stuck backend.
    release();
    worker.reset();
  }
  void release() {
    // A promise accepts its value once and throws on a second call, and the destructor releases
    // again after tests that already did.
    if (!released) open.set_value();
    released = true;
  }
  // Takes output until n messages or an error came, for at most 10 s.
  ChannelWorker::Output collect(size_t n) {
    ChannelWorker::Output all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (all.messages.size() < n && !all.error && std::chrono::steady_clock::now() < deadline) {
      pollfd p{worker->wake_fd(), POLLIN, 0};
      // The short poll lets the loop recheck its deadline when nothing arrives.
      if (::poll(&p, 1, 100) != 1) continue;
      ChannelWorker::Output out = worker->take();
      for (std::string& m : out.messages) all.messages.push_back(std::move(m));
      all.error = std::move(out.error);
    }
    return all;
  }

  std::promise<void> open;
  bool released = false;
  GatedBackend* backend;
  std::unique_ptr<ChannelWorker> worker;
};

std::string read_request(uint32_t completion) {
  return io_request(1, 1, completion, 0x03) + le32(10) + le64(0) + zeros(20);
}

uint32_t completion_of(const std::string& reply) {
  ReadCursor r(reply);
  // The completion number follows the first eight bytes of the encoded reply.
  r.skip(8);
  return r.u32();
}

TEST(ChannelWorker, QueuesWithoutWaitingAndRepliesInOrder) {
  Worker w;
  for (uint32_t i = 1; i <= 50; ++i) w.worker->submit(read_request(i));  // the backend is stuck
  EXPECT_EQ(w.backend->calls, 0);
  w.release();
  ChannelWorker::Output out = w.collect(50);
  ASSERT_EQ(out.messages.size(), 50u);
  for (uint32_t i = 1; i <= 50; ++i) EXPECT_EQ(completion_of(out.messages[i - 1]), i);
  EXPECT_FALSE(out.error);
}

TEST(ChannelWorker, AFailingPduEndsTheChannelAfterTheRepliesBeforeIt) {
  Worker w;
  w.release();
  w.worker->submit(read_request(1));
  // The first two bytes are CTYP_CORE in little-endian order; the packet id after them is 0, which
  // is refused.
  w.worker->submit(bytes({0x72, 0x44, 0, 0}));
  w.worker->submit(read_request(2));
  // Asks for more messages than can come, so that only the error ends the collection.
  ChannelWorker::Output out = w.collect(3);
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(completion_of(out.messages[0]), 1u);
  ASSERT_TRUE(out.error);
  EXPECT_STREQ(out.error->what(), "RDPDR_HEADER: invalid `PacketId`: invalid value");
  w.worker->submit(read_request(3));
  // The error was already handed out and no reply follows, so this waits out the full 10 s of
  // collect.
  EXPECT_TRUE(w.collect(1).messages.empty());
  EXPECT_EQ(w.backend->calls, 1);
}

TEST(ChannelWorker, RefusesToHoldTooManyWaitingRequests) {
  Worker w;
  std::string big = read_request(1) + std::string(1 << 20, 'x');
  // One more than fits, besides the one the stuck backend holds.
  for (size_t i = 0; i < ChannelWorker::MAX_PENDING_BYTES / big.size() + 2; ++i) {
    w.worker->submit(big);
  }
  ChannelWorker::Output out = w.collect(1);
  ASSERT_TRUE(out.error);
  EXPECT_STREQ(out.error->what(), "rdpdr: too many requests waiting");
}

TEST(ChannelWorker, PausesWhileItsRepliesAreNotTaken) {
  // Replies of 4 MiB each: three leave the total below the 16 MiB limit and the fourth reaches it,
  // so the worker stops before the fifth request.
  Worker w(4 << 20);
  w.release();
  for (uint32_t i = 1; i <= 8; ++i) w.worker->submit(read_request(i));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.backend->calls < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives a worker that failed to pause the time to make a fifth call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(w.backend->calls, 4);  // 16 MiB of replies wait
  // Each take empties the stored replies and wakes the worker, which lets the other four requests
  // through.
  EXPECT_EQ(w.collect(8).messages.size(), 8u);
}

}  // namespace
}  // namespace bridge::rdpdr
