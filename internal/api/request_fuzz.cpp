// Fuzz target of the request path up to the handlers: the head read by the
// listener's parser, a chunked or sized body read through it, the Request
// made of it, the route table's kind of patterns, and what handlers read of
// a request (query values, path values and ids, the Origin's host).
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/server.h"
#include "internal/http/request_head.h"
#include "internal/http/router.h"

namespace kiv::api {
namespace {

using http::BuildRequest;
using http::GuardedParser;
using http::kHeaderLimit;
using http::Request;
using http::Response;
using http::Router;
using http::URLHost;

namespace beast = boost::beast;

asio::awaitable<void> Read(Request& req, Response& res) {
  for (const char* name : {"path", "dir", "name", "q", "days", "t", "cols"}) {
    res.body += req.Query(name);
    res.body += req.HasQuery(name) ? '1' : '0';
  }
  res.body += std::to_string(pathID(req));
  res.body += req.PathValue("tid");
  res.body += req.PathValue("action");
  if (auto host = URLHost(req.headers.Get("Origin"))) res.body += *host;
  co_return;
}

const Router& Routes() {
  static const Router* router = [] {
    auto* r = new Router;
    for (const char* pattern :
         {"POST /api/auth/login", "GET /api/me", "GET /api/targets/{id}/ssh", "PUT /api/targets/{id}/favorite",
          "DELETE /api/snippets/{id}", "GET /api/transfers/{tid}", "POST /api/transfers/{tid}/files",
          "GET /api/sftp/{tid}/list", "POST /api/admin/users/{id}/{action}",
          "GET /api/admin/recordings/search", "GET /api/admin/recordings/{id}/cast", "GET /healthz", "GET /"}) {
      r->Handle(pattern, Read);
    }
    return r;
  }();
  return *router;
}

// The body after the head, as the listener reads it; false when it is refused.
bool ReadBody(GuardedParser<beast::http::empty_body>&& head, std::string_view rest) {
  GuardedParser<beast::http::buffer_body> body(std::move(head));
  body.body_limit(boost::none);
  char out[4096];
  boost::beast::error_code ec;
  while (!body.is_done()) {
    body.get().body().data = out;
    body.get().body().size = sizeof out;
    size_t used = body.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec || (used == 0 && body.get().body().size == sizeof out)) return !ec && body.is_done();
  }
  return true;
}

}  // namespace
}  // namespace kiv::api

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::api;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  GuardedParser<beast::http::empty_body> head;
  head.header_limit(kHeaderLimit);
  head.body_limit(boost::none);
  head.eager(false);
  boost::beast::error_code ec;
  size_t used = head.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !head.is_header_done()) return 0;
  Request req;
  if (!BuildRequest(head.get(), req)) return 0;
  req.peer = "127.0.0.1:40000";
  Response res;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, Routes().Serve(req, res), boost::asio::detached);
  ioc.run();
  if (!head.is_done()) ReadBody(std::move(head), input.substr(used));
  return 0;
}
