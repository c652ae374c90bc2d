/*
 * Drives three parts of the HTTP code without a socket: request routing, pattern registration and
 * the serving of content with conditions and ranges. Serve and Drain each run one coroutine to its
 * end on an io_context of their own, so every check sees a finished result. Named handlers echo
 * which pattern won and what its wildcards caught, which turns routing into a comparison of
 * strings. For content, ServeContentOf fills in the status, headers and a source, and Drain then
 * pulls the bytes out of that source.
 */
#include "internal/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/base/errors.h"
#include "internal/http/content.h"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;

// Runs one request through a handler on a private io_context.
Response Serve(const HandlerFunc& h, Request req) {
  boost::asio::io_context ioc;
  Response res;
  auto done = boost::asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { co_await h(req, res); }, boost::asio::use_future);
  ioc.run();
  // Rethrows what the handler threw, so a failed request ends the test instead of returning a
  // half-filled answer.
  done.get();
  return res;
}

// The coroutine starts only when awaited and reads name through the closure, so the HandlerFunc
// must stay alive until the awaitable has ended.
HandlerFunc Named(std::string name) {
  return [name](Request& req, Response& res) -> asio::awaitable<void> {
    res.body = name;
    for (const auto& [k, v] : req.path_values) res.body += " " + k + "=" + v;
    co_return;
  };
}

TEST(Router, MostSpecificPatternAndMethods) {
  auto router = std::make_shared<Router>();
  router->Handle("GET /", Named("static"));
  router->Handle("GET /healthz", Named("health"));
  router->Handle("POST /api/admin/targets/scan", Named("scan"));
  router->Handle("PUT /api/admin/targets/{id}", Named("save"));
  router->Handle("DELETE /api/admin/targets/{id}", Named("delete"));
  router->Handle("POST /api/admin/users/{id}/{action}", Named("action"));
  HandlerFunc h = [router](Request& req, Response& res) { return router->Serve(req, res); };

  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  // A literal segment wins only for its own method: "scan" is registered for POST, so a PUT to the
  // same path falls to {id} and gives "save id=scan". Allow gathers the methods of every pattern
  // that matches the path: targets/7 has DELETE and PUT from {id} and GET, with its implied HEAD,
  // from "/". Path values come sorted by name, hence action before id.
  const Case cases[] = {
      {"GET", "/healthz", 200, "health", ""},
      {"HEAD", "/healthz", 200, "health", ""},
      {"GET", "/app.js", 200, "static", ""},
      {"GET", "/api/nothing", 200, "static", ""},
      {"POST", "/api/admin/targets/scan", 200, "scan", ""},
      {"PUT", "/api/admin/targets/scan", 200, "save id=scan", ""},
      {"DELETE", "/api/admin/targets/7", 200, "delete id=7", ""},
      {"POST", "/api/admin/users/3/disable", 200, "action action=disable id=3", ""},
      {"PATCH", "/api/admin/targets/7", 405, "méthode non autorisée\n", "DELETE, GET, HEAD, PUT"},
      {"DELETE", "/anything", 405, "méthode non autorisée\n", "GET, HEAD"},
      {"POST", "/healthz", 405, "méthode non autorisée\n", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res = Serve(h, req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.Get("Allow"), c.allow) << c.method << " " << c.path;
  }
}

TEST(Router, RefusesAmbiguousAndDuplicatePatterns) {
  Router r;
  r.Handle("GET /a/{x}", Named("x"));
  // Both patterns match /a/b and neither is more specific. The next one is the first pattern under
  // another wildcard name, and the last lacks the leading slash.
  EXPECT_THROW(r.Handle("GET /{y}/b", Named("y")), Error);
  EXPECT_THROW(r.Handle("GET /a/{z}", Named("z")), Error);
  EXPECT_THROW(r.Handle("GET a", Named("z")), Error);
  r.Handle("POST /{y}/b", Named("y"));  // another method: no conflict
}

// Needs no io_context, as nothing is awaited here; the content is read only when the answer's
// source is drained.
Response ServeContentOf(const Content& c, std::vector<std::pair<std::string, std::string>> headers,
                        std::string method = "GET") {
  Request req;
  req.method = method;
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  Response res;
  serveContent(req, res, c);
  return res;
}

// Reads until the source returns 0, its sign of the end. With a 3-byte buffer, ten bytes take at
// least four reads, so the source has to keep its offset between calls.
std::string Drain(Response& res) {
  boost::asio::io_context ioc;
  std::string out;
  auto done = boost::asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        char buf[3];  // small, to cross pieces
        while (size_t n = co_await res.source(buf)) out.append(buf, n);
      },
      boost::asio::use_future);
  ioc.run();
  done.get();
  return out;
}

TEST(ServeContent, ConditionsAndRangesOverAReader) {
  const std::string data = "0123456789";
  // A whole second, because HTTP dates carry no fractions and the equality checks below depend on
  // it.
  auto modified = std::chrono::system_clock::from_time_t(1700000000);
  Content c;
  c.size = data.size();
  c.modified = modified;
  c.etag = "\"v1\"";
  // Offsets must not exceed the size, as the unsigned subtraction would wrap; at off 10 it returns
  // 0. It holds data by reference, so data has to outlive each Drain.
  c.read_at = [&](uint64_t off, std::span<char> buf) -> asio::awaitable<size_t> {
    size_t n = std::min(buf.size(), data.size() - off);
    std::copy_n(data.data() + off, n, buf.data());
    co_return n;
  };

  Response full = ServeContentOf(c, {});
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.source_length, 10u);
  EXPECT_EQ(full.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(Drain(full), data);

  // A date equal to the modification time counts as unmodified; one second earlier makes the
  // content newer, which sends it in full or fails If-Unmodified-Since.
  EXPECT_EQ(ServeContentOf(c, {{"If-Modified-Since", HTTPDate(modified)}}).status, 304);
  EXPECT_EQ(ServeContentOf(c, {{"If-Modified-Since", HTTPDate(modified - 1s)}}).status, 200);
  EXPECT_EQ(ServeContentOf(c, {{"If-Unmodified-Since", HTTPDate(modified - 1s)}}).status, 412);
  // The comparison is weak here: W/"v1" matches the strong tag "v1", and any match in the list is
  // enough.
  EXPECT_EQ(ServeContentOf(c, {{"If-None-Match", "\"v0\", W/\"v1\""}}).status, 304);
  // If-None-Match decides alone when present.
  EXPECT_EQ(ServeContentOf(c, {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", HTTPDate(modified)}}).status, 200);
  EXPECT_EQ(ServeContentOf(c, {{"If-Match", "\"v0\""}}).status, 412);

  // Both ends of a range are inclusive, so 2-4 is three bytes. A suffix counts from the end: -3 of
  // ten bytes starts at 7.
  Response part = ServeContentOf(c, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(part.source_length, 3u);
  EXPECT_EQ(Drain(part), "234");

  Response tail = ServeContentOf(c, {{"Range", "bytes=-3"}});
  EXPECT_EQ(Drain(tail), "789");
  Response open_end = ServeContentOf(c, {{"Range", "bytes=8-"}});
  EXPECT_EQ(open_end.headers.Get("Content-Range"), "bytes 8-9/10");

  // A date If-Range that still matches keeps the range; another date drops it.
  EXPECT_EQ(ServeContentOf(c, {{"Range", "bytes=0-0"}, {"If-Range", HTTPDate(modified)}}).status, 206);
  EXPECT_EQ(ServeContentOf(c, {{"Range", "bytes=0-0"}, {"If-Range", HTTPDate(modified + 1s)}}).status, 200);

  // The last byte is 9, so a range from 10 has nothing to send, and the answer gives the size in
  // place of a range.
  Response bad = ServeContentOf(c, {{"Range", "bytes=10-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.headers.Get("Content-Range"), "bytes */10");
  EXPECT_EQ(ServeContentOf(c, {{"Range", "bytes=5-2"}}).status, 416);
  // Several ranges: the whole content.
  EXPECT_EQ(ServeContentOf(c, {{"Range", "bytes=0-1,4-5"}}).status, 200);
}

}  // namespace
}  // namespace kiv::http
