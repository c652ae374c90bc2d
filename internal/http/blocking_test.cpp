#include "internal/http/blocking.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "internal/base/cores.h"

namespace kiv::http {
namespace {

namespace asio = boost::asio;

int Processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The pools' threads start on an io thread kept on one processor; their
// work, recordings included, still runs on every processor of the process.
TEST(Blocking, WorkFromAPinnedIOThreadUsesEveryProcessor) {
  const int usable = static_cast<int>(UsableCores());
  if (usable < 2) GTEST_SKIP() << "one processor only";
  int pinned = 0, pooled = 0;
  std::thread io([&] {
    PinToCore(1);
    pinned = Processors();
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          pooled = co_await Blocking(Work::Record, [] { return Processors(); });
        },
        asio::detached);
    ioc.run();
  });
  io.join();
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(pooled, usable);
}

}  // namespace
}  // namespace kiv::http
