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
// download does with the SSH session behind it. On four io threads (two
// contexts) every step runs on the two threads of its connection's context,
// and the next connection goes to the other context.
TEST(IOPool, AConnectionStaysOnItsContextsThreads) {
  asio::thread_pool elsewhere(2);
  std::mutex mu;
  std::vector<std::set<std::thread::id>> steps;  // the threads of each request
  auto handler = [&](Request&, Response& res) -> asio::awaitable<void> {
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
  };
  testing::TestListener ts(handler, {}, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ts.Do({.target = "/"}).body, "ok");
  ASSERT_EQ(steps.size(), 4u);
  auto both = [&](int a, int b) {
    std::set<std::thread::id> u = steps[a];
    u.insert(steps[b].begin(), steps[b].end());
    return u;
  };
  EXPECT_LE(both(0, 2).size(), 2u);
  EXPECT_LE(both(1, 3).size(), 2u);
  EXPECT_EQ(both(0, 1).size(), steps[0].size() + steps[1].size());  // no thread in common
}

}  // namespace
}  // namespace kiv::http
