#include "internal/http/turns.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

namespace kiv::http {
namespace {

namespace asio = boost::asio;

constexpr int kTasks = 10;
constexpr int kChunks = 5;

// Ten sessions printing flat out, each on its own strand like a connection:
// every one gets all its turns, and a handler posted meanwhile (a keystroke)
// runs after at most two of their chunks, not after one chunk of each.
TEST(BulkTurn, OtherWorkWaitsForAFewChunksOnly) {
  asio::io_context ioc(1);
  std::vector<int> done(kTasks, 0);
  int chunks = 0;
  int chunks_before_probe = -1;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&, i]() -> asio::awaitable<void> {
          for (int c = 0; c < kChunks; ++c) {
            co_await BulkTurn();
            ++chunks;
            // Probe once every session is waiting for its turns.
            if (i == 0 && c == 2) {
              const int at = chunks;
              asio::post(ioc, [&, at] { chunks_before_probe = chunks - at; });
            }
            ++done[i];
          }
        },
        asio::detached);
  }
  ioc.run();
  EXPECT_EQ(done, std::vector<int>(kTasks, kChunks));
  EXPECT_GE(chunks_before_probe, 0);
  EXPECT_LE(chunks_before_probe, 2);
}

// A context that stops with sessions still waiting for their turns drops
// them as it drops any pending work.
TEST(BulkTurn, WaitersGoWithTheirContext) {
  int resumed = 0;
  {
    asio::io_context ioc(1);
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          asio::make_strand(ioc),
          [&]() -> asio::awaitable<void> {
            for (;;) {
              co_await BulkTurn();
              ++resumed;
            }
          },
          asio::detached);
    }
    for (int i = 0; i < 50; ++i) ioc.run_one();
  }
  EXPECT_GT(resumed, 0);
}

}  // namespace
}  // namespace kiv::http
