#include "internal/http/io_pool.h"

#include <boost/asio/strand.hpp>
#include <algorithm>

#include "internal/http/listener.h"
#include "internal/http/turns.h"

namespace kiv::http {

namespace asio = boost::asio;

IOPool::IOPool(unsigned threads, std::function<void(unsigned)> start) {
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    // Run by one thread: its own posts stay in that thread's queue.
    auto& ctx = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
    work_.emplace_back(ctx.get_executor());
    // A bulk chunk waits for at most one other in this thread's queue.
    SetBulkWidth(ctx, 1);
  }
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i, start] {
      if (start) start(i);
      RunIO(*contexts_[i]);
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
