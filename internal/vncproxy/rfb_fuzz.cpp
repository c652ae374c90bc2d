// Fuzz target of the RFB openings and the relay's reading of the browser's
// messages. The first byte chooses the peer the rest comes from: even, the
// browser (the server's opening, then its client messages through the relay
// without clipboard); odd, a VNC target (the client opening with a password).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include "internal/vncproxy/handshake.h"
#include "internal/vncproxy/vncproxy.h"

namespace kiv::vncproxy {
namespace {

// Hands the input over in pieces of at most piece bytes; swallows writes.
class Input final : public Stream {
 public:
  Input(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  asio::awaitable<std::size_t> ReadSome(std::span<char> buf) override {
    if (data_.empty()) throw Error(ErrClosed);
    size_t n = std::min({buf.size(), piece_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<void> Write(std::span<const char>) override { co_return; }

 private:
  std::string_view data_;
  size_t piece_;
};

asio::awaitable<void> Browser(Input& browser) {
  Input target({}, 1);
  co_await AcceptClient(browser);
  PixelSize pixels{.server = 4, .viewer = 4};
  co_await RelayWithoutClipboard(target, browser, [](std::size_t) {}, pixels);
}

}  // namespace
}  // namespace kiv::vncproxy

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::vncproxy;
  if (size == 0) return 0;
  Input in(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] / 2 % 64);
  boost::asio::io_context ioc;
  auto task = data[0] % 2 == 0 ? Browser(in) : handshakeTarget(in, "motdepasse");
  boost::asio::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const kiv::Error&) {
      // a refusal of the input: what the session would end with
    }
  });
  ioc.run();
  return 0;
}
