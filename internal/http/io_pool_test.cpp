#include "internal/http/io_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/http/testing.h"

namespace kiv::http {
namespace {

namespace asio = boost::asio;

// Each request hands its work to other threads and back fifty times, as a
// download does with the SSH session behind it: every step runs on the
// thread that took its connection, and the next connection goes to the
// next thread.
TEST(IOPool, AConnectionStaysOnTheThreadThatTookIt) {
  asio::thread_pool elsewhere(2);
  std::mutex mu;
  std::vector<std::set<std::thread::id>> steps;  // the threads of each request
  testing::TestListener ts([&](Request&, Response& res) -> asio::awaitable<void> {
    std::set<std::thread::id> seen{std::this_thread::get_id()};
    for (int i = 0; i < 50; ++i) {
      co_await asio::post(elsewhere, asio::use_awaitable);
      seen.insert(std::this_thread::get_id());
    }
    {
      std::lock_guard lock(mu);
      steps.push_back(seen);
    }
    res.body = "ok";
  });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ts.Do({.target = "/"}).body, "ok");
  ASSERT_EQ(steps.size(), 4u);
  for (const auto& s : steps) EXPECT_EQ(s.size(), 1u);
  EXPECT_NE(*steps[0].begin(), *steps[1].begin());
  EXPECT_EQ(*steps[0].begin(), *steps[2].begin());
}

}  // namespace
}  // namespace kiv::http
