/*
 * Gives tests a real server and a blocking client to talk to it. TestListener starts a listener on
 * a pool of threads and publishes the address it got; Do and Raw each open a connection to such an
 * address, send one request and copy the parsed answer into a Reply. The client calls are
 * synchronous, so their io_context is never run. On destruction the listener is shut down first
 * and the pool stopped after it, since the shutdown itself runs on the pool.
 */
#include "internal/http/testing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace kiv::http::testing {

// Parses into ordered_json because the plain json type sorts its keys. An empty pointer means the
// whole document; a pointer to nothing throws.
std::vector<std::string> Reply::Keys(const std::string& pointer) const {
  const auto answer = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.at(nlohmann::ordered_json::json_pointer(pointer)).items()) keys.push_back(k);
  return keys;
}

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

namespace {

// A connection to "host:port" whose operations each have 30 seconds.
beast::tcp_stream Connect(boost::asio::io_context& ioc, const std::string& address) {
  size_t colon = address.rfind(':');
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve(address.substr(0, colon), address.substr(colon + 1)));
  stream.expires_after(std::chrono::seconds(30));
  return stream;
}

}  // namespace

Reply Do(const std::string& address, const Call& call) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream = Connect(ioc, address);

  beast::http::request<beast::http::string_body> req{beast::http::string_to_verb(call.method), call.target, 11};
  // A method that Beast has no verb for is sent as its own text.
  if (req.method() == beast::http::verb::unknown) req.method_string(call.method);
  bool host = false;
  for (const auto& [k, v] : call.headers) {
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    req.insert(k, v);
    host = host || beast::iequals(k, "Host");
  }
  if (!host) req.set(beast::http::field::host, address);
  req.keep_alive(false);
  req.body() = call.body;
  // A GET or HEAD without a body carries no length at all, while an empty POST still says
  // Content-Length: 0.
  if (call.chunked) {
    req.chunked(true);
  } else if (!call.body.empty() || (call.method != "GET" && call.method != "HEAD")) {
    req.content_length(call.body.size());
  }
  beast::http::write(stream, req);

  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  // Lifts the parser's default limit, which would fail a large answer.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length with no body behind it, and the read would wait for
  // those bytes.
  parser.skip(call.method == "HEAD");
  beast::http::read(stream, buf, parser);
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) reply.headers.Add(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(parser.get().body());
  return reply;
}

// Sends no Host or length of its own and does not tell the parser the method, so HEAD requests
// belong in Do.
Reply Raw(const std::string& address, const std::string& request) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream = Connect(ioc, address);
  boost::asio::write(stream, boost::asio::buffer(request));

  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  beast::http::read_header(stream, buf, parser);
  if (parser.get().result() != beast::http::status::switching_protocols) beast::http::read(stream, buf, parser);
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) reply.headers.Add(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(parser.get().body());
  return reply;
}

TestListener::TestListener(HandlerFunc handler, ListenerOptions options, unsigned io_threads)
    : pool_(io_threads) {
  // Replaces any address the caller set; port 0 lets the system choose, and Address() below then
  // tells the real one.
  options.address = "127.0.0.1:0";
  if (!options.connection_executor) options.connection_executor = [this] { return pool_.Next(); };
  listener_ = std::make_unique<Listener>(pool_.Main(), std::move(options), std::move(handler));
  address_ = listener_->Address();
  boost::asio::co_spawn(pool_.Main(), listener_->Serve(), [](std::exception_ptr e) {
    if (e) log::Error("écoute de test", {{"err", Message(e)}});
  });
}

// Blocks until the shutdown has ended, so it must not run on the pool's main thread, which has to
// carry that shutdown out. Exceptions are logged because one leaving a destructor would end the
// process.
TestListener::~TestListener() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  try {
    boost::asio::co_spawn(pool_.Main(), listener_->Shutdown(deadline), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    log::Error("arrêt de l'écoute de test", {{"err", e.what()}});
  }
  pool_.Stop();
}

}  // namespace kiv::http::testing
