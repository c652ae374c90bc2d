#include "internal/recording/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <thread>

#include "internal/base/errors.h"

namespace kiv::recording {
namespace {

// Numbered bytes in pieces of varying sizes; throws after fail_at bytes.
struct Counting {
  size_t total, fail_at = SIZE_MAX;
  std::atomic<size_t> given{0};
  std::atomic<int> calls{0};

  size_t operator()(std::span<char> out) {
    ++calls;
    if (given == fail_at) throw Error("source cassée");
    size_t n = std::min({out.size(), total - given, size_t(1 + given % 7919), fail_at - given});
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((given + i) % 251);
    given += n;
    return n;
  }
};

// Everything the consumer reads, in pieces of 1000 bytes at most.
std::string Drain(ReadAhead& ahead) {
  std::string all;
  char buf[1000];
  while (size_t n = ahead.Read(buf)) all.append(buf, n);
  return all;
}

bool Numbered(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != static_cast<char>(i % 251)) return false;
  }
  return true;
}

TEST(ReadAhead, GivesTheSourceInOrderWithOrWithoutItsHelper) {
  for (bool helper : {false, true}) {
    Counting source{.total = 3'000'000};
    ReadAhead ahead([&](std::span<char> out) { return source(out); });
    std::thread help;
    if (helper) help = std::thread([&] { ahead.Help(); });
    std::string all = Drain(ahead);
    ahead.Stop();
    if (help.joinable()) help.join();
    EXPECT_EQ(all.size(), 3'000'000u) << helper;
    EXPECT_TRUE(Numbered(all)) << helper;
  }
}

TEST(ReadAhead, AFailureComesAfterTheBytesBeforeIt) {
  Counting source{.total = 3'000'000, .fail_at = 1'234'567};
  ReadAhead ahead([&](std::span<char> out) { return source(out); });
  std::thread help([&] { ahead.Help(); });
  std::string all;
  char buf[1000];
  try {
    for (size_t n; (n = ahead.Read(buf)) > 0;) all.append(buf, n);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "source cassée");
  }
  ahead.Stop();
  help.join();
  EXPECT_EQ(all.size(), 1'234'567u);
  EXPECT_TRUE(Numbered(all));
}

TEST(ReadAhead, NothingIsReadAfterStop) {
  Counting source{.total = SIZE_MAX};
  ReadAhead ahead([&](std::span<char> out) { return source(out); });
  std::thread help([&] { ahead.Help(); });
  char buf[1000];
  ASSERT_GT(ahead.Read(buf), 0u);
  ahead.Stop();
  int calls = source.calls;
  help.join();
  EXPECT_EQ(source.calls, calls);

  // A helper that starts late ends at once.
  std::thread late([&] { ahead.Help(); });
  late.join();
  EXPECT_EQ(source.calls, calls);
}

// Helper and consumer share one small pool: a helper whose consumer has not
// begun gives its thread back once its chunks are read, or the consumer
// queued behind it would never run.
TEST(ReadAhead, AHelperDoesNotWaitForAConsumerThatHasNotBegun) {
  Counting source{.total = 3'000'000};
  ReadAhead ahead([&](std::span<char> out) { return source(out); });
  auto helped = std::async(std::launch::async, [&] { ahead.Help(); });
  std::future_status status = helped.wait_for(std::chrono::seconds(60));
  if (status != std::future_status::ready) ahead.Stop();
  ASSERT_EQ(status, std::future_status::ready);
  std::string all = Drain(ahead);
  ahead.Stop();
  EXPECT_EQ(all.size(), 3'000'000u);
  EXPECT_TRUE(Numbered(all));
}

}  // namespace
}  // namespace kiv::recording
