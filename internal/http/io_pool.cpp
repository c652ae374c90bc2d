#include "internal/http/io_pool.h"

#include <boost/asio/strand.hpp>
#include <algorithm>

#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/http/turns.h"

namespace kiv::http {

namespace asio = boost::asio;

namespace {

// Runs ctx on the calling thread until it stops. An exception that a handler
// lets out is logged and the thread serves on: one connection's fault never
// ends the process.
void RunIO(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      log::Error("exception sur un fil réseau", {{"err", Message(std::current_exception())}});
    }
  }
}

}  // namespace

IOPool::IOPool(unsigned threads, std::function<void(unsigned)> start) {
  threads = std::max(threads, 1u);
  const unsigned contexts = std::max(threads / kThreadsPerContext, 1u);
  for (unsigned c = 0; c < contexts; ++c) {
    // Thread i runs context i % contexts: an odd thread joins the first ones.
    const int runners = static_cast<int>(threads / contexts + (c < threads % contexts ? 1 : 0));
    auto& ctx = *contexts_.emplace_back(std::make_unique<asio::io_context>(runners));
    work_.emplace_back(ctx.get_executor());
    SetBulkWidth(ctx, runners);
  }
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i, start, contexts] {
      if (start) start(i);
      RunIO(*contexts_[i % contexts]);
    });
  }
}

IOPool::~IOPool() { Stop(); }

asio::any_io_executor IOPool::Next() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return asio::make_strand(contexts_[i]->get_executor());
}

void IOPool::Stop() {
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kiv::http
