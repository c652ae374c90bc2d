// Fuzz target of JSON bodies read by decode into the records the API takes:
// the target form, a group, a snippet, a workspace and the preferences.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/api/targets.h"
#include "internal/http/respond.h"
#include "internal/store/store.h"

namespace kiv::api {
namespace {

namespace asio = boost::asio;
using http::Connection;
using http::decode;
using http::Headers;
using http::Request;
using http::Response;
using http::WebSocket;
using http::WebSocketOptions;
using http::writeJSON;

// The body handed over in pieces, as the listener does.
class Body final : public Connection {
 public:
  explicit Body(std::string_view data) : data_(data) {}
  asio::awaitable<size_t> ReadBody(std::span<char> buf) override {
    size_t n = std::min({buf.size(), data_.size(), size_t{1000}});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }
  void SetReadTimeout(std::chrono::seconds) override {}
  bool Gone() override { return false; }
  asio::awaitable<std::shared_ptr<WebSocket>> TakeOver(const WebSocketOptions&, const Headers&) override {
    co_return nullptr;
  }

 private:
  std::string_view data_;
};

template <class T>
asio::awaitable<void> Decode(std::string_view data) {
  Body body(data);
  Request req;
  req.conn = &body;
  Response res;
  T record;
  if (co_await decode(req, res, record)) writeJSON(res, 200, nlohmann::ordered_json(record));
}

}  // namespace

// The target form as an answer would write it back.
void to_json(nlohmann::ordered_json& j, const targetInput& in) {
  j = {{"name", in.Name}, {"port", in.Port}, {"secret", in.Secret}, {"access", in.Access.has_value()}};
}

}  // namespace kiv::api

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::api;
  namespace store = kiv::store;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::asio::io_context ioc;
  switch (data[0] % 5) {
    case 0: boost::asio::co_spawn(ioc, Decode<targetInput>(body), boost::asio::detached); break;
    case 1: boost::asio::co_spawn(ioc, Decode<store::Group>(body), boost::asio::detached); break;
    case 2: boost::asio::co_spawn(ioc, Decode<store::Snippet>(body), boost::asio::detached); break;
    case 3: boost::asio::co_spawn(ioc, Decode<store::Workspace>(body), boost::asio::detached); break;
    default: boost::asio::co_spawn(ioc, Decode<store::Prefs>(body), boost::asio::detached);
  }
  ioc.run();
  return 0;
}
