// The frame through a real HTTP client against a server on loopback with its
// real store: middleware order and answers, router answers, security headers,
// bodies, static files, and the listener's behaviour under load and at stop.
#include "internal/api/server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/api/testing.h"
#include "internal/http/blocking.h"
#include "internal/http/respond.h"
#include "internal/http/websocket.h"
#include "internal/tlsutil/tlsutil.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using http::Blocking;
using http::decode;
using http::Listener;
using http::Request;
using http::Response;
using http::Upgrade;
using http::WebSocket;
using http::WebSocketOptions;
using http::Work;
using http::writeJSON;
using http::testing::Call;
using http::testing::Reply;
using testing::TestConfig;
using testing::TestServer;

// The defaults are markers: a key that is absent or null leaves its member alone, so an answer
// holding "?", 0 or "keep" shows that decoding wrote nothing there.
struct Echo {
  std::string name = "?";
  int64_t count = 0;
  std::string untouched = "keep";
};

// Picked up by nlohmann's argument-dependent lookup when a body is converted to Echo. The decode
// cases below fix what field must do here: match names whatever their case, skip absent and null
// keys, and refuse a value of the wrong type.
void from_json(const nlohmann::json& j, Echo& e) {
  field(j, "name", e.name);
  field(j, "count", e.count);
  field(j, "untouched", e.untouched);
}

// When decode yields false the handler returns without touching res, so a refusal reaches the
// client as decode left it. Writing to res after a false return would overwrite that answer.
asio::awaitable<void> HandleEcho(Server&, Request& req, Response& res) {
  Echo e;
  if (!co_await decode(req, res, e)) co_return;
  writeJSON(res, 200, {{"name", e.name}, {"count", e.count}, {"untouched", e.untouched}});
}

// Reads the identity tied to the request, so it is mounted below on routes that set a stage and
// therefore require a session. The stage in the answer lets a test tell an mfa session from a full
// one.
asio::awaitable<void> HandleWho(Server&, Request& req, Response& res) {
  const auth::Identity& id = identity(req);
  writeJSON(res, 200, {{"user", id.User.Username}, {"stage", id.Session.Stage}});
  co_return;
}

// Counts the body instead of storing it: ReadBody fills at most 1000 bytes at a time and 0 marks
// the end. A 1 MiB body thus takes at least 1049 reads that return data, which exercises the
// streaming path.
asio::awaitable<void> HandleUpload(Server&, Request& req, Response& res) {
  char buf[1000];
  size_t total = 0;
  while (size_t n = co_await req.conn->ReadBody(buf)) total += n;
  writeJSON(res, 200, {{"size", total}, {"tid", req.PathValue("tid")}});
}

// Upgrade gives a null pointer when the handshake is refused, hence the test before Drop. In that
// case res is left as it stands and the refusal goes out as the answer.
asio::awaitable<void> HandleWebSocket(Server&, Request& req, Response& res) {
  const WebSocketOptions options;
  std::shared_ptr<WebSocket> ws = co_await Upgrade(req, res, options);
  if (ws) ws->Drop();
}

// Uses neither the identity nor the body, so it can sit behind a limited route with or without a
// stage.
asio::awaitable<void> HandleOK(Server&, Request&, Response& res) {
  writeJSON(res, 200, {{"ok", true}});
  co_return;
}

// A row is a pattern, its options and its handler. Empty options ask for no session, as /api/echo
// answers 200 without a cookie; Stage::Any takes a session still at the mfa step, Stage::Full does
// not, and admin further narrows a full session to administrators.
std::vector<Route> TestRoutes() {
  return {
      {"POST /api/echo", {}, HandleEcho},
      {"POST /api/test/limited", {.limited = true}, HandleOK},
      {"POST /api/test/limited-full", {.limited = true, .stage = Stage::Full}, HandleOK},
      {"GET /api/test/any", {.stage = Stage::Any}, HandleWho},
      {"POST /api/test/any", {.stage = Stage::Any}, HandleWho},
      {"GET /api/test/full", {.stage = Stage::Full}, HandleWho},
      {"DELETE /api/test/full/{id}", {.stage = Stage::Full}, HandleWho},
      {"POST /api/transfers/{tid}/test", {.stage = Stage::Full}, HandleUpload},
      {"GET /api/test/admin", {.stage = Stage::Full, .admin = true}, HandleWho},
      {"GET /api/test/ws", {}, HandleWebSocket},
  };
}

// The index is 34 bytes long, a size the range tests depend on. An index.html also answers for its
// directory: "/" gives the first entry and "/sub/" the third.
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>kiv</title>\n"},
    {"app.js", "console.log(1);\n"},
    {"sub/index.html", "sous-dossier\n"},
};

// Strict-Transport-Security is compared with secure in both directions, so sending it while
// cookies are not secure fails as well. The content policy is matched by its beginning, which
// leaves the remaining directives free to change. The what text names the case in a failure
// message.
void ExpectSecurityHeaders(const Reply& r, bool secure, const std::string& what) {
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()") << what;
  EXPECT_TRUE(r.headers.Get("Content-Security-Policy").starts_with("default-src 'self'; img-src 'self' data:;"))
      << what;
  EXPECT_EQ(r.headers.Has("Strict-Transport-Security"), secure) << what;
}

// Requests are chosen so that the status reveals which check spoke first. A text/plain POST to an
// unknown path gets 415 where a JSON one gets 405, so the content type is judged before the route
// is looked up.
TEST(Server, MiddlewareOrderAndAnswers) {
  TestServer ts(TestConfig(), TestRoutes(), kFiles);
  std::string full = ts.SignIn("alice");
  std::string mfa = ts.SignIn("bob", false, auth::kStageMFA);
  std::string admin = ts.SignIn("root", true);
  const std::string host = ts.address();
  const std::pair<std::string, std::string> json = {"Content-Type", "application/json"};

  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;  // exact answer, or empty to skip
  };
  const Case cases[] = {
      {"origine identique", {"POST", "/api/echo", {json, {"Origin", "http://" + host}}, "{}"}, 200, ""},
      {"origine avec port, Host sans",
       {"POST", "/api/echo", {json, {"Origin", "http://127.0.0.1:1"}, {"Host", "127.0.0.1"}}, "{}"},
       403, "{\"error\":\"origine refusée\"}\n"},
      {"origine illisible", {"POST", "/api/echo", {json, {"Origin", "null"}}, "{}"}, 403, ""},
      {"sans origine", {"POST", "/api/echo", {json}, "{}"}, 200, ""},
      {"JSON avec charset",
       {"POST", "/api/echo", {{"Content-Type", "application/json; charset=utf-8"}}, "{}"}, 200, ""},
      {"texte brut", {"POST", "/api/echo", {{"Content-Type", "text/plain"}}, "{}"}, 415,
       "{\"error\":\"le corps doit être en JSON\"}\n"},
      {"POST sans corps ni type", {"POST", "/api/echo", {}, ""}, 415, ""},
      {"DELETE sans type", {"DELETE", "/api/test/full/4", {{"Cookie", full}}}, 200, ""},
      {"envoi marqué",
       {"POST", "/api/transfers/t1/test",
        {{"Content-Type", "application/octet-stream"}, {"X-Kiv-Upload", "1"}, {"Cookie", full}}, "abc"},
       200, "{\"size\":3,\"tid\":\"t1\"}\n"},
      {"envoi mal marqué",
       {"POST", "/api/transfers/t1/test", {{"X-Kiv-Upload", "true"}, {"Cookie", full}}, "abc"}, 415, ""},
      {"non-JSON vers un chemin inconnu", {"POST", "/api/nothing", {{"Content-Type", "text/plain"}}, "x"},
       415, ""},
      {"JSON vers un chemin inconnu", {"POST", "/api/nothing", {json}, "{}"}, 405, ""},
      {"sans cookie", {"GET", "/api/test/any"}, 401, "{\"error\":\"non authentifié\"}\n"},
      {"cookie inconnu", {"GET", "/api/test/any", {{"Cookie", "kiv_session=faux"}}}, 401, ""},
      {"étape mfa sur une route complète", {"GET", "/api/test/full", {{"Cookie", mfa}}}, 403,
       "{\"error\":\"étape d'authentification incorrecte\"}\n"},
      {"étape mfa sur /api/me", {"GET", "/api/test/any", {{"Cookie", mfa}}}, 200,
       "{\"user\":\"bob\",\"stage\":\"mfa\"}\n"},
      {"étape mfa à la déconnexion", {"POST", "/api/test/any", {json, {"Cookie", mfa}}, "{}"}, 200, ""},
      {"non administrateur", {"GET", "/api/test/admin", {{"Cookie", full}}}, 403,
       "{\"error\":\"réservé aux administrateurs\"}\n"},
      {"administrateur", {"GET", "/api/test/admin", {{"Cookie", admin}}}, 200, ""},
      {"santé", {"GET", "/healthz"}, 200, "ok"},
      {"inconnu sous /api", {"GET", "/api/nothing"}, 404, "introuvable\n"},
      {"DELETE inconnu", {"DELETE", "/anything"}, 405, "méthode non autorisée\n"},
  };
  for (const Case& c : cases) {
    Reply r = ts.Do(c.call);
    EXPECT_EQ(r.status, c.status) << c.name << " : " << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.name;
    ExpectSecurityHeaders(r, false, c.name);
    // The caching rule follows the path and not the outcome: a 404 under /api/ still carries
    // no-store, and a 405 on /anything carries no-cache.
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.call.target.starts_with("/api/") ? "no-store" : "no-cache")
        << c.name;
    if (c.status == 405) EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD") << c.name;
    // A 401 also expires the session cookie in the browser, whether the request sent an unknown
    // cookie or none.
    if (c.status == 401) {
      EXPECT_EQ(r.headers.Get("Set-Cookie"), "kiv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict")
          << c.name;
    }
  }

  // HEAD announces the two bytes of "ok" that a GET would send, but carries no body.
  Reply head = ts.Do({"HEAD", "/healthz"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "2");
  EXPECT_EQ(head.body, "");
}

// The WebSocket handshake's refusals and answer are written by the frame
// below the middleware: they carry the same headers.
TEST(Server, WebSocketHandshakeAnswersCarryTheSecurityHeaders) {
  TestServer ts(TestConfig(), TestRoutes());
  // Stops short of the blank line that ends a header, so that either ending can follow: a bare
  // "\r\n" makes a plain GET, and the handshake fields bring their own blank line.
  const std::string head = "GET /api/test/ws HTTP/1.1\r\nHost: " + ts.address() + "\r\n";
  const std::string handshake = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // The plain GET is refused with 400 and the full handshake is accepted with 101. They go out as
  // raw text because the fields and the end of the header have to be exact.
  for (const auto& [request, status] : {std::pair{head + "\r\n", 400}, std::pair{head + handshake, 101}}) {
    Reply r = http::testing::Raw(ts.address(), request);
    EXPECT_EQ(r.status, status);
    ExpectSecurityHeaders(r, false, std::to_string(status));
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << status;
  }
}

// CookieSecure alone turns on HSTS, the Secure attribute and the name prefix here; the test
// listener itself speaks plain HTTP.
TEST(Server, SecureCookiesBringHSTSAndTheHostPrefix) {
  config::Config cfg = TestConfig();
  cfg.CookieSecure = true;
  TestServer ts(cfg, TestRoutes(), kFiles);
  // An API refusal, a name absent from the embedded files and the index: HSTS has to be present
  // whichever part of the server answers.
  for (const char* target : {"/api/test/any", "/nothing.js", "/"}) {
    Reply r = ts.Do({"GET", target});
    ExpectSecurityHeaders(r, true, target);
    EXPECT_EQ(r.headers.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  }
  // Browsers accept a __Host- cookie only with Secure, Path=/ and no Domain, and that holds for
  // the expiring one too. Without Secure here the old cookie would stay in the browser.
  Reply r = ts.Do({"GET", "/api/test/any"});
  EXPECT_EQ(r.headers.Get("Set-Cookie"),
            "__Host-kiv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(ts.server().cookieName(), "__Host-kiv_session");
  // Another cookie is put in front, so the session has to be found by its name among several
  // pairs.
  std::string cookie = ts.SignIn("carol");
  EXPECT_EQ(ts.Do({"GET", "/api/test/any", {{"Cookie", "a=b; " + cookie}}}).status, 200);
  // setCookie is called on a bare Response, with no request involved; the 300s lifetime must come
  // out as Max-Age=300.
  Response res;
  ts.server().setCookie(res, "tok", 300s);
  EXPECT_EQ(res.headers.Get("Set-Cookie"),
            "__Host-kiv_session=tok; Path=/; Max-Age=300; HttpOnly; Secure; SameSite=Strict");
}

TEST(Server, RateLimitComesBeforeAuthentication) {
  TestServer ts(TestConfig(), TestRoutes(), kFiles);
  ts.SetNow(std::chrono::system_clock::now());  // no token comes back during the burst
  std::string cookie = ts.SignIn("dave");
  const Call login{"POST", "/api/test/limited", {{"Content-Type", "application/json"}}, "{}"};
  // Ten calls empty the bucket with the clock held still, so the eleventh is refused whatever the
  // speed of the machine. With a running clock a slow run could earn a token back and turn the 429
  // into a 200.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ts.Do(login).status, 200) << i;
  Reply r = ts.Do(login);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "{\"error\":\"trop de tentatives, réessayez dans un instant\"}\n");
  EXPECT_EQ(r.headers.Get("Retry-After"), "30");
  ExpectSecurityHeaders(r, false, "429");
  // The bucket is the address's, shared by every limited route, cookie or not.
  EXPECT_EQ(ts.Do({"POST", "/api/test/limited-full", {{"Content-Type", "application/json"}, {"Cookie", cookie}}, "{}"})
                .status,
            429);
  // A route without the limited option ignores the bucket: the same address is still served while
  // its limited calls are refused.
  EXPECT_EQ(ts.Do({"GET", "/api/test/any", {{"Cookie", cookie}}}).status, 200);
}

TEST(Server, DecodeReadsOneJSONValueOfAtMost16384Bytes) {
  TestServer ts(TestConfig(), TestRoutes(), kFiles);
  auto post = [&](std::string body) {
    return ts.Do({"POST", "/api/echo", {{"Content-Type", "application/json"}}, std::move(body)});
  };
  // Builds a valid object of exactly size bytes. The frame {"name":""} is 11 bytes and offset 9
  // lies between the two empty quotes, so size - 11 letters go into the name. size must be at
  // least 11, since the subtraction is unsigned.
  auto padded = [](size_t size) {
    std::string body = "{\"name\":\"\"}";
    body.insert(9, size - body.size(), 'x');
    return body;
  };
  // The largest accepted body: 16384 bytes, of which 16373 are the name. The first case below is
  // one byte longer, equally valid JSON, and is refused.
  Reply at_limit = post(padded(16384));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.JSON()["name"].get<std::string>().size(), 16384u - 11);

  const std::string invalid = "{\"error\":\"requête JSON invalide\"}\n";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {padded(16385), 400, invalid},
      {"", 400, invalid},
      {"{\"name\":", 400, invalid},
      {"{\"count\":\"trois\"}", 400, invalid},
      {"[1,2]", 400, invalid},
      {"\"texte\"", 400, invalid},
      {"7", 400, invalid},
      {"{\"count\":22.7}", 400, invalid},
      {"{\"count\":22.0}", 400, invalid},
      {"{\"count\":1e3}", 400, invalid},
      {"{\"count\":9223372036854775808}", 400, invalid},
      {"{\"count\":true}", 400, invalid},
      {"{\"name\":\"nul\\u0000test\"}", 400, invalid},
      {"{\"other\":\"nul\\u0000ignoré\"}", 200, "{\"name\":\"?\",\"count\":0,\"untouched\":\"keep\"}\n"},
      {"{\"count\":-9223372036854775808}", 200,
       "{\"name\":\"?\",\"count\":-9223372036854775808,\"untouched\":\"keep\"}\n"},
      {"{\"NAME\":\"a\",\"Count\":3,\"other\":1}", 200, "{\"name\":\"a\",\"count\":3,\"untouched\":\"keep\"}\n"},
      {"{\"name\":\"a\"} suite ignorée", 200, "{\"name\":\"a\",\"count\":0,\"untouched\":\"keep\"}\n"},
      {"null", 200, "{\"name\":\"?\",\"count\":0,\"untouched\":\"keep\"}\n"},
      {"{\"name\":null}", 200, "{\"name\":\"?\",\"count\":0,\"untouched\":\"keep\"}\n"},
      {"{\"name\":\"<b>&</b>\"}", 200,
       "{\"name\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"count\":0,\"untouched\":\"keep\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = post(c.body);
    // Cut to 60 characters so that a failure does not print a 16 KiB body.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 60);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

// Runs without any route, so the answers come from the embedded files alone. The first GET
// supplies the ETag that the conditional request then sends back.
TEST(Server, StaticFilesWithConditionsAndRanges) {
  TestServer ts(TestConfig(), {}, kFiles);
  const std::string index = "<!doctype html><title>kiv</title>\n";
  Reply r = ts.Do({"GET", "/"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, index);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  std::string etag(r.headers.Get("ETag"));
  // Fatal on purpose: with an empty validator the 304 check that follows would mean nothing.
  ASSERT_FALSE(etag.empty());

  // A matching ETag gives 304 with neither body nor Content-Type, but the security headers remain.
  Reply again = ts.Do({"GET", "/", {{"If-None-Match", etag}}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_FALSE(again.headers.Has("Content-Type"));
  ExpectSecurityHeaders(again, false, "304");

  // Both ends of a byte range are inclusive: 2-8 is seven bytes, "doctype", reported as "bytes
  // 2-8/34".
  Reply part = ts.Do({"GET", "/index.html", {{"Range", "bytes=2-8"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, index.substr(2, 7));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 2-8/" + std::to_string(index.size()));
  // If-Range names another version, so the range is dropped and the whole file returned with 200.
  // Sending a part here could let a client join pieces of two different versions.
  Reply stale = ts.Do({"GET", "/", {{"Range", "bytes=2-8"}, {"If-Range", "\"autre\""}}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, index);
  Reply beyond = ts.Do({"GET", "/", {{"Range", "bytes=500-"}}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */" + std::to_string(index.size()));

  Reply js = ts.Do({"GET", "/app.js"});
  EXPECT_EQ(js.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ts.Do({"GET", "/sub/"}).body, "sous-dossier\n");
  Reply head = ts.Do({"HEAD", "/"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(index.size()));
  EXPECT_EQ(head.body, "");
  // The target matches no embedded file and gets the plain-text 404.
  Reply missing = ts.Do({"GET", "/../secret"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// Uploads are sent with a known length and then chunked; the download is produced piece by piece,
// first without a declared length and then with one. In both directions the content must arrive
// complete.
TEST(Server, StreamedBodiesBothWays) {
  std::vector<Route> routes = TestRoutes();
  routes.push_back({"GET /stream", {}, [](Server&, Request& req, Response& res) -> asio::awaitable<void> {
                      // Held by a shared pointer because the source goes on being called after
                      // this handler has returned. A local counter captured by reference would be
                      // gone by then.
                      auto left = std::make_shared<size_t>(300000);
                      res.headers.Set("Content-Type", "application/octet-stream");
                      // Fills what fits and counts it off; once 300000 bytes are out, n is 0 and
                      // that ends the body.
                      res.source = [left](std::span<char> buf) -> asio::awaitable<size_t> {
                        size_t n = std::min(buf.size(), *left);
                        std::fill_n(buf.data(), n, 'z');
                        *left -= n;
                        co_return n;
                      };
                      // Declares the size beforehand when the query asks for it. It has to equal
                      // what the source really yields, here 300000.
                      if (req.HasQuery("longueur")) res.source_length = 300000;
                      co_return;
                    }});
  TestServer ts(TestConfig(), routes, kFiles);
  std::string cookie = ts.SignIn("erin");
  // 1 MiB, well past the 16384 bytes decode accepts: an upload read through ReadBody is not held
  // to that limit.
  std::string big(1 << 20, 'b');
  for (bool chunked : {false, true}) {
    Call call{"POST", "/api/transfers/x/test", {{"X-Kiv-Upload", "1"}, {"Cookie", cookie}}, big, chunked};
    Reply r = ts.Do(call);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JSON()["size"], 1 << 20) << chunked;
  }
  for (const char* target : {"/stream", "/stream?longueur=1"}) {
    Reply r = ts.Do({"GET", target});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(300000, 'z')) << target;
  }
}

// Compares two servers that differ in TrustProxy alone, on requests built by hand, so peers and
// headers can take forms a loopback connection would not produce.
TEST(Server, ClientAddressAndPathID) {
  config::Config cfg = TestConfig();
  cfg.TrustProxy = true;
  TestServer trusted(cfg, {}, {});
  TestServer plain(TestConfig(), {}, {});
  struct Case {
    std::string peer, forwarded, trusted, plain;
  };
  const Case cases[] = {
      {"10.0.0.9:5000", "1.2.3.4, 5.6.7.8", "5.6.7.8", "10.0.0.9"},
      {"10.0.0.9:5000", "1.2.3.4,  2001:db8::1 ", "2001:db8::1", "10.0.0.9"},
      {"10.0.0.9:5000", "1.2.3.4, unmot", "10.0.0.9", "10.0.0.9"},
      {"[::1]:5000", "", "::1", "::1"},
      {"pas-de-port", "", "pas-de-port", "pas-de-port"},
  };
  for (const Case& c : cases) {
    Request req;
    req.peer = c.peer;
    // Left out when the case has no value, so those rows test an absent header and not an empty
    // one.
    if (!c.forwarded.empty()) req.headers.Add("X-Forwarded-For", c.forwarded);
    req.headers.Add("User-Agent", "navigateur");
    EXPECT_EQ(trusted.server().clientIP(req), c.trusted) << c.forwarded;
    EXPECT_EQ(plain.server().clientIP(req), c.plain) << c.forwarded;
    EXPECT_EQ(plain.server().client(req).second, "navigateur");
  }
  struct IDCase {
    std::string text;
    int64_t want;
  };
  // Text that is not entirely a number gives 0, including "4x" and the empty string, so 0 cannot
  // be told from a bad ID. Values beyond int64_t stop at its limits instead of wrapping.
  const IDCase ids[] = {{"42", 42},  {"-7", -7},  {"+3", 3},  {"abc", 0}, {"", 0}, {"4x", 0},
                        {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN}};
  for (const IDCase& c : ids) {
    Request req;
    req.path_values["id"] = c.text;
    EXPECT_EQ(pathID(req), c.want) << c.text;
  }
}

// A flood of slow blocking work (sign-ins) must not stall requests that need
// none: the blocking pool is not the network threads.
TEST(Server, SlowBlockingWorkNeverStallsTheHealthCheck) {
  // One gate for the fifty requests: the handler holds a copy of the shared future, and a single
  // set_value lets them all go.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::vector<Route> routes = {{"GET /slow", {}, [gate](Server&, Request&, Response& res) -> asio::awaitable<void> {
                                  co_await Blocking(Work::Store, [&] { gate.wait(); });
                                  res.body = "fini";
                                }}};
  TestServer ts(TestConfig(), routes, kFiles);
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 50; ++i) {
    // launch::async gives the call its own thread. The futures' destructors wait for those
    // threads, so the gate must be opened before slow goes out of scope.
    slow.push_back(std::async(std::launch::async, [&] { return ts.Do({"GET", "/slow"}); }));
  }
  // Leaves the slow requests time to reach the gate, so that the health check runs while they are
  // blocked.
  std::this_thread::sleep_for(200ms);
  // The gate is still closed: if this request had to queue behind the blocked work, it would not
  // return and the test would hang.
  EXPECT_EQ(ts.Do({"GET", "/healthz"}).body, "ok");
  release->set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "fini");
}

// Calls Shutdown twice around one blocked request: the first call runs out of time, the second
// sees the request finish.
TEST(Server, ShutdownWaitsForRequestsUntilItsDeadline) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::vector<Route> routes = {{"GET /slow", {}, [gate](Server&, Request&, Response& res) -> asio::awaitable<void> {
                                  co_await Blocking(Work::Store, [&] { gate.wait(); });
                                  res.body = "fini";
                                }}};
  TestServer ts(TestConfig(), routes, kFiles);
  auto running = std::async(std::launch::async, [&] { return ts.Do({"GET", "/slow"}); });
  std::this_thread::sleep_for(200ms);
  // Runs Shutdown on the server's own io_context and hands back a future, so the test thread can
  // wait for it; get() rethrows what the coroutine threw.
  auto shutdown = [&](std::chrono::milliseconds grace) {
    return boost::asio::co_spawn(ts.ioc(), ts.listener().Shutdown(std::chrono::steady_clock::now() + grace),
                                 boost::asio::use_future);
  };
  try {
    // The gate stays closed for the whole 300 ms, so the deadline must pass and Shutdown must
    // throw.
    shutdown(300ms).get();
    ADD_FAILURE() << "l'arrêt aurait dû dépasser son délai";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "arrêt du serveur HTTP : délai dépassé");
  }
  // A Shutdown that timed out can be called again. The 100 ms pause lets this one start waiting
  // before the gate opens, with most of its ten seconds left.
  auto stopped = shutdown(10s);
  std::this_thread::sleep_for(100ms);
  release->set_value();
  stopped.get();  // the request in progress ended, no error
  // The request caught by the shutdown still gets its full answer, with Connection: close so that
  // the client does not reuse the connection.
  Reply r = running.get();
  EXPECT_EQ(r.body, "fini");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_THROW(ts.Do({"GET", "/healthz"}), std::exception);  // no longer accepting
}

// HTTPS with the server's TLS settings, through curl.
TEST(Server, ServesHTTPSWithTheTLSSettings) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kiv-api-tls-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  tlsutil::Files files = tlsutil::EnsureSelfSigned(dir).files;
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // Applies the certificate, the key and the TLS settings to the underlying OpenSSL context, which
  // must be done before the listener starts using it.
  tlsutil::Config(tls->native_handle(), files.cert, files.key);
  config::Config cfg = TestConfig();
  cfg.CookieSecure = true;
  TestServer ts(cfg, {}, kFiles, {.tls = tls});
  // -k accepts the self-signed certificate and -D - prints the headers ahead of the body, so the
  // output runs from the status line to "ok". curl must be installed. The unique_ptr closes the
  // pipe with pclose, which also waits for the process.
  auto curl = [&](const std::string& options) {
    std::string cmd = "curl -sk -D - " + options + " https://" + ts.address() + "/healthz 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    return out;
  };
  std::string out = curl("--tlsv1.2");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
  EXPECT_NE(out.find("Strict-Transport-Security: max-age=63072000; includeSubDomains\r\n"), std::string::npos);
  // TLS 1.1 is refused.
  EXPECT_FALSE(curl("--tlsv1.1 --tls-max 1.1").starts_with("HTTP/1.1 200"));
  std::filesystem::remove_all(dir);
}

// A raw connection to the test server, its reads bounded to 10 s.
int Connect(const TestServer& ts) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is what follows the last colon of the address.
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(ts.address().substr(ts.address().rfind(':') + 1))));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Keeps a connection the server fails to close from hanging the test: recv then returns -1,
  // which differs from the 0 of an orderly close. The caller closes the descriptor.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A client that never finishes its header is cut off at the header time-out.
TEST(Server, SlowHeaderIsCutOff) {
  // One second, far below the 10 s bound on reads, so the server's cut comes first.
  TestServer ts(TestConfig(), {}, kFiles, {.read_header_timeout = 1s});
  int fd = Connect(ts);
  // The blank line that would end the header is missing. The send below leaves out the literal's
  // terminating NUL with sizeof partial - 1.
  const char partial[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(send(fd, partial, sizeof partial - 1, 0), 0);
  char buf[64];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);  // closed by the server, nothing answered
  close(fd);
}

// Fields the parser cannot hold, or too many of them, end their own request
// with 431 (or the connection, in a trailer), and so does a malformed request
// or one with a NUL encoded in its path or query, with 400; the server serves
// on. These answers, written by the listener itself, carry the frame's headers.
TEST(Server, OversizedAndCountlessFieldsEndOnlyTheirRequest) {
  // No stage is set, so the trailer cases reach HandleUpload without a cookie.
  std::vector<Route> routes = {{"POST /api/transfers/{tid}/test", {}, HandleUpload}};
  TestServer ts(TestConfig(), routes, kFiles);
  const std::string big(64 << 10, 'a');
  // Makes n short fields with distinct names, from X-F0 to X-F(n-1), so that it is their number
  // and not their size that counts.
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  // Ends right after the zero-size chunk, so whatever a case appends is read as the trailer. By
  // then HandleUpload has the three bytes "abc" and is still waiting for the end of the body.
  const std::string chunked_head =
      "POST /api/transfers/x/test HTTP/1.1\r\nHost: x\r\nX-Kiv-Upload: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string cache;
  };
  // The limit is 100 fields, Host included: Host and 100 others make 101 and get 431, while Host,
  // 98 others and Connection make 100 and pass. The expected caching follows the path, and a
  // request line too broken to give one falls back to no-cache.
  const Case cases[] = {
      {"valeur de 64 Kio", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431, "no-cache"},
      {"nom de 64 Kio", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n", 431, "no-cache"},
      {"101 champs", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + fields(100) + "\r\n", 431, "no-cache"},
      {"100 champs", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + fields(98) + "Connection: close\r\n\r\n", 200,
       "no-cache"},
      {"annexe de 64 Kio", chunked_head + "X-Trailer: " + big + "\r\n\r\n", 400, "no-store"},
      {"annexe de 101 champs", chunked_head + fields(101) + "\r\n", 400, "no-store"},
      {"ligne illisible", "GET\r\n\r\n", 400, "no-cache"},
      {"HTTP/1.1 sans Host", "GET /api/x HTTP/1.1\r\n\r\n", 400, "no-store"},
      {"NUL dans la requête", "GET /api/test?chemin=a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400, "no-store"},
      {"NUL dans le chemin", "GET /api/a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400, "no-store"},
  };
  for (const Case& c : cases) {
    Reply r = http::testing::Raw(ts.address(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << " : " << r.body.substr(0, 200);
    ExpectSecurityHeaders(r, false, c.name);
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << c.name;
    EXPECT_FALSE(r.headers.Has("Server")) << c.name;
    // Checked after each case on a new request, so damage is traced to the input that caused it.
    EXPECT_EQ(ts.Do({"GET", "/healthz"}).body, "ok") << c.name;
  }
}

// The address is bound in the constructor, so the failure shows at once and the second io_context
// never has to run. The message must name both the address and the system's reason.
TEST(Server, SecondListenerOnABusyAddressFails) {
  TestServer ts(TestConfig(), {}, kFiles);
  boost::asio::io_context ioc;
  try {
    Listener second(ioc, {.address = ts.address()}, ts.server().Handler());
    ADD_FAILURE() << "adresse occupée acceptée";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "écoute sur " + ts.address() + " : Address already in use");
  }
}

}  // namespace
}  // namespace kiv::api
