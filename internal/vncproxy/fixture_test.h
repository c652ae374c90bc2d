// What the tests of this package share: coroutines run to their end on one
// thread, loopback TCP pairs standing for the browser and the target, and the
// byte helpers of the fixtures.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "internal/vncproxy/vncproxy.h"

namespace kiv::vncproxy::testing {

using asio::ip::tcp;

// Runs the coroutines given to Spawn until all have ended; the text of the
// first failure of each is kept.
class Loop {
 public:
  // text receives the failure's text, or stays empty.
  void Spawn(asio::awaitable<void> task, std::string* text = nullptr) {
    asio::co_spawn(io_, std::move(task), [text](std::exception_ptr e) {
      if (e == nullptr) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        if (text != nullptr) {
          *text = err.what();
        } else {
          ADD_FAILURE() << err.what();
        }
      }
    });
  }
  void Run() {
    io_.run();
    io_.restart();
  }
  asio::io_context& io() { return io_; }

  // The two ends of a fresh loopback connection.
  std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> Pair() {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(io_);
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept();
    return {std::make_unique<TcpStream>(std::move(a)), std::make_unique<TcpStream>(std::move(b))};
  }

 private:
  asio::io_context io_;
};

// Ends the sending direction: the peer reads what was sent, then the end.
inline void Shut(TcpStream& s) {
  boost::system::error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Everything until the peer ends its sending direction.
inline asio::awaitable<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[65536];
  try {
    for (;;) out.append(buf, co_await s.ReadSome(buf));
  } catch (const kiv::Error& e) {
    if (!kiv::Is(e, ErrClosed)) throw;
  }
  co_return out;
}

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

}  // namespace kiv::vncproxy::testing
