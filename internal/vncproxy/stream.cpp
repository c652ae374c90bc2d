/*
 * Adapts TCP sockets to the package's Stream interface and its errors. Socket operations hand back
 * an error code, which NetError turns into the kiv::Error that callers catch, while ReadFull
 * builds exact-length reads on the ReadSome of any Stream.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/vncproxy/vncproxy.h"
#include "internal/vncproxy/wire.h"

namespace kiv::vncproxy {

namespace {
// Makes co_await return the error code beside the byte count instead of throwing Boost's own
// exception, so the code can go through NetError first.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

kiv::Error NetError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  // The peer's end of stream and a socket closed on this side, during or before the operation, all
  // become ErrClosed, which callers can tell from a real failure.
  if (ec == e::eof || ec == e::operation_aborted || ec == e::bad_descriptor) {
    return kiv::Error(ErrClosed);
  }
  if (ec == e::connection_refused) return kiv::Error("connexion refusée");
  if (ec == e::timed_out) return kiv::Error("délai dépassé");
  if (ec == e::connection_reset) return kiv::Error("connexion réinitialisée");
  if (ec == e::connection_aborted) return kiv::Error("connexion interrompue");
  if (ec == e::broken_pipe) return kiv::Error("connexion rompue");
  if (ec == e::host_unreachable) return kiv::Error("hôte inaccessible");
  if (ec == e::network_unreachable) return kiv::Error("réseau inaccessible");
  if (ec == boost::system::errc::address_not_available) return kiv::Error("adresse indisponible");
  return kiv::Error("erreur réseau : " + ec.message());
}

asio::awaitable<void> ReadFull(Stream& s, std::span<char> buf) {
  // A read may bring less than asked: 12 bytes can come as 5, then 7. An end before the buffer is
  // full leaves as ReadSome's exception.
  while (!buf.empty()) {
    buf = buf.subspan(co_await s.ReadSome(buf));
  }
}

asio::awaitable<std::size_t> TcpStream::ReadSome(std::span<char> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec) throw NetError(ec);
  co_return n;
}

asio::awaitable<void> TcpStream::Write(std::span<const char> data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kTuple);
  if (ec) throw NetError(ec);
}

void TcpStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kiv::vncproxy
