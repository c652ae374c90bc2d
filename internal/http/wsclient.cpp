/*
 * Runs one Beast WebSocket stream from the caller's own thread. The WSClient constructor connects
 * TCP, does the TLS handshake when asked, then the upgrade, and hides the stream behind Impl so
 * that plain and TLS connections share the same calls. Read and Quiet start one asynchronous
 * operation and run the client's io_context for at most the limit; between calls nothing runs, so
 * no lock is needed. Once ended is set, Read returns nullopt without touching the stream.
 */
#include "internal/http/wsclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/errors.h"

namespace kiv::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WSClient::Impl {
  virtual ~Impl() = default;
  virtual std::optional<Message> Read(std::chrono::milliseconds limit) = 0;
  virtual void Send(bool text, std::string_view data) = 0;
  virtual void Close() = 0;
  virtual void Cut() = 0;
  virtual bool Quiet(std::chrono::milliseconds limit) = 0;

  // Kept in the base so that it is built before the derived class's ws, which takes it in its
  // constructor, and destroyed after it.
  asio::io_context ioc;
  beast::flat_buffer buf;
  bool ended = false;
  int code = 0;
  std::string protocol;
};

namespace {

template <class Next>
struct Client final : WSClient::Impl {
  template <class... Args>
  explicit Client(Args&&... args) : ws(ioc, std::forward<Args>(args)...) {}

  void Open(const std::string& address, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // Each Send goes out as a single frame, and 0 lifts Beast's cap on the size of a received
    // message.
    ws.auto_fragment(false);
    ws.read_message_max(0);
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, address, target, ec);
    if (ec) {
      throw Error("WebSocket refusé : " + std::to_string(res.result_int()) + " " + ec.message());
    }
    protocol = std::string(res[beast::http::field::sec_websocket_protocol]);
  }

  std::optional<WSClient::Message> Read(std::chrono::milliseconds limit) override {
    if (ended) return std::nullopt;
    buf.clear();
    bool done = false;
    beast::error_code ec;
    // The handler writes to locals by reference, so it must have run before Read returns or
    // throws.
    ws.async_read(buf, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // A context that has run out of work stays stopped until restart; without it the second Read
    // would return at once.
    ioc.restart();
    ioc.run_for(limit);
    if (!done) {
      // Closing the socket makes the pending read fail, and the second run delivers that to the
      // handler while its locals still exist. A timeout therefore ends the connection.
      Cut();
      ioc.restart();
      ioc.run();
      throw Error("WebSocket : rien reçu dans le délai");
    }
    if (ec) {
      ended = true;
      code = ws.reason().code;
      return std::nullopt;
    }
    return WSClient::Message{ws.got_text(), beast::buffers_to_string(buf.data())};
  }

  void Send(bool text, std::string_view data) override {
    ws.text(text);
    ws.write(asio::buffer(data.data(), data.size()));
  }

  void Close() override {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    ended = true;
  }

  void Cut() override {
    beast::get_lowest_layer(ws).close();
    ended = true;
  }

  bool Quiet(std::chrono::milliseconds limit) override {
    auto& socket = beast::get_lowest_layer(ws).socket();
    bool ready = false;
    // Waits for readability without taking bytes, so what arrived is left for the next Read. An
    // end of connection counts as readable too.
    socket.async_wait(asio::socket_base::wait_read,
                      [&](beast::error_code e) { ready = !e; });
    ioc.restart();
    ioc.run_for(limit);
    if (!ready) {
      socket.cancel();
      ioc.restart();
      ioc.run();
    }
    return !ready;
  }

  websocket::stream<Next> ws;
};

}  // namespace

WSClient::WSClient(const std::string& address, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, bool tls) {
  size_t colon = address.rfind(':');
  auto connect = [&](auto& client) {
    tcp::resolver resolver(client.ioc);
    beast::get_lowest_layer(client.ws).connect(
        resolver.resolve(address.substr(0, colon), address.substr(colon + 1)));
  };
  if (!tls) {
    auto client = std::make_unique<Client<beast::tcp_stream>>();
    connect(*client);
    client->Open(address, target, headers);
    impl_ = std::move(client);
    return;
  }
  // The test servers' certificates are self-signed: no verification.
  tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls_->set_verify_mode(asio::ssl::verify_none);
  auto client = std::make_unique<Client<beast::ssl_stream<beast::tcp_stream>>>(*tls_);
  connect(*client);
  client->ws.next_layer().handshake(asio::ssl::stream_base::client);
  client->Open(address, target, headers);
  impl_ = std::move(client);
}

// Defined here because deleting through the unique_ptrs needs the complete Impl and ssl::context
// types.
WSClient::~WSClient() = default;

std::optional<WSClient::Message> WSClient::Read(std::chrono::milliseconds limit) {
  return impl_->Read(limit);
}

void WSClient::Send(bool text, std::string_view data) { impl_->Send(text, data); }

void WSClient::Close() { impl_->Close(); }

void WSClient::Cut() { impl_->Cut(); }

bool WSClient::Quiet(std::chrono::milliseconds limit) { return impl_->Quiet(limit); }

int WSClient::close_code() const { return impl_->code; }

const std::string& WSClient::protocol() const { return impl_->protocol; }

}  // namespace kiv::http::testing
