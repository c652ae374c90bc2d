// Turns for bulk copying on the io threads. A copy task about to move a large
// chunk (output running flat out) first awaits a turn; at most a few turns
// wait in the io queue at once, the other tasks wait here in order. A
// keystroke, a request, or the readiness the reactor picks up then waits
// behind a few chunks instead of behind one chunk of every busy session:
//   if (n >= kBulkChunk) co_await BulkTurn();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstddef>

namespace kiv::http {

// A chunk at least this large comes from output running flat out; smaller
// ones (an echo, a prompt, a screen's update) never wait for a turn.
inline constexpr std::size_t kBulkChunk = 16384;

// Resumes the caller on its own executor once its turn comes, after at least
// one pass of the io queue.
boost::asio::awaitable<void> BulkTurn();

// How many turns may wait in ctx's io queue at once: as many as the threads
// that run ctx, so that bulk work can still keep each of them busy (2 until
// set: the two processors of a small server).
void SetBulkWidth(boost::asio::execution_context& ctx, int width);

}  // namespace kiv::http
