// The sign-in journey through a real HTTP client against a server on loopback
// with its real store and authentication service.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/testing.h"
#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/secure/secure.h"
#include "internal/totp/totp.h"

namespace kiv::api {
namespace {

using nlohmann::json;
using http::testing::Call;
using http::testing::Reply;
using testing::TestServer;

const char* const kPassword = "motdepasse-solide";

// Gathers 5 bits per character and emits a byte whenever 8 are ready. A to Z give 0 to 25 and '2'
// to '7' give 26 to 31. For "MY", 12 and 24 make 408 over 10 bits, and 408 >> 2 is 102, the byte
// 'f'; the 2 bits left at the end are dropped. Input must be upper case and unpadded, as nothing
// is checked.
std::string DecodeBase32(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    buffer = (buffer << 5) | static_cast<uint32_t>(c >= 'A' && c <= 'Z' ? c - 'A' : c - '2' + 26);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The code of the server's current step (its clock stopped by the test).
std::string CodeNow(TestServer& ts, const std::string& base32) {
  return totp::Code(DecodeBase32(base32), totp::Step(ts.Now()));
}

// One browser: keeps the session cookie the server sets, as a browser would.
struct Browser {
  // Held by reference, so the server must outlive the browser; two browsers on one server act as
  // separate clients.
  TestServer& ts;
  std::string cookie;

  // Without a body argument it sends an empty JSON object, which suits the endpoints that read no
  // body.
  Reply Post(const std::string& path, const json& body = json::object()) {
    Call call{"POST", path, {{"Content-Type", "application/json"}}, body.dump()};
    if (!cookie.empty()) call.headers.push_back({"Cookie", cookie});
    Reply r = ts.Do(call);
    keep(r);
    return r;
  }

  Reply Get(const std::string& path) {
    Call call{"GET", path, {}};
    if (!cookie.empty()) call.headers.push_back({"Cookie", cookie});
    Reply r = ts.Do(call);
    keep(r);
    return r;
  }

  // A reply without Set-Cookie leaves the stored cookie alone. Otherwise only the text before the
  // first ';' is kept, and a pair with nothing after '=' counts as a deletion, so "kiv_session=;
  // Path=/" empties the jar.
  void keep(const Reply& r) {
    std::string_view set = r.headers.Get("Set-Cookie");
    if (set.empty()) return;
    std::string pair(set.substr(0, set.find(';')));
    cookie = pair.ends_with("=") ? "" : pair;
  }
};

// The attribute text of the reply's cookie after its value.
std::string CookieAttributes(const Reply& r) {
  std::string_view set = r.headers.Get("Set-Cookie");
  size_t semi = set.find(';');
  // The result starts at the first ';', so the random token stays out of the comparison and the
  // expected strings begin with "; Path=/".
  return semi == std::string_view::npos ? "" : std::string(set.substr(semi));
}

// The name goes to the store directly, without the handler's normalization, so tests pass it
// already in lower case.
int64_t AddUser(TestServer& ts, const std::string& name) {
  return ts.st().CreateUser(name, secure::HashPassword(kPassword), false);
}

// Signs a new account in through enrolment; the browser ends with a full session.
std::string Enroll(TestServer& ts, Browser& b, const std::string& name) {
  // Confirming uses up the code of the current time step. With the clock stopped, that same code
  // is refused afterwards, which CodeStepAndWrongStages relies on.
  AddUser(ts, name);
  EXPECT_EQ(b.Post("/api/auth/login", {{"username", name}, {"password", kPassword}}).status, 200);
  std::string secret = b.Post("/api/auth/totp/enroll").JSON()["secret"];
  EXPECT_EQ(b.Post("/api/auth/totp/enroll/confirm", {{"code", CodeNow(ts, secret)}}).status, 200);
  return secret;
}

TEST(SignIn, EnrolmentJourney) {
  TestServer ts;
  ts.SetNow(std::chrono::system_clock::now());  // every code of the test in one step
  int64_t id = AddUser(ts, "alice");
  Browser b{ts, ""};

  // Keys in any case; the name trimmed and lower-cased.
  Reply r = b.Post("/api/auth/login", {{"Username", "  Alice "}, {"PASSWORD", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), json({{"stage", "enroll"}}));
  EXPECT_EQ(CookieAttributes(r), "; Path=/; Max-Age=300; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(b.cookie.starts_with("kiv_session=")) << b.cookie;
  // Kept to show later that a wrong code does not change the cookie, that promotion does, and that
  // the old value then stops working.
  const std::string preAuth = b.cookie;

  r = b.Get("/api/me");
  EXPECT_EQ(r.JSON(), json({{"stage", "enroll"}, {"username", "alice"}, {"id", id}}));

  // Starting twice must give two secrets, the second replacing the first.
  json first = b.Post("/api/auth/totp/enroll").JSON();
  json second = b.Post("/api/auth/totp/enroll").JSON();
  EXPECT_NE(first["secret"], second["secret"]);
  EXPECT_EQ(second["uri"], "otpauth://totp/Kiv:alice?algorithm=SHA1&digits=6&issuer=Kiv&"
                           "period=30&secret=" + second["secret"].get<std::string>());
  const std::string qr = second["qr"];
  ASSERT_TRUE(qr.starts_with("data:image/png;base64,"));
  // 22 is the length of "data:image/png;base64,", checked just above; what follows must decode to
  // bytes that open with the 8-byte PNG signature.
  auto png = Base64Decode(qr.substr(22));
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));

  // Only the latest secret confirms; a wrong code leaves the session usable.
  r = b.Post("/api/auth/totp/enroll/confirm", {{"code", CodeNow(ts, first["secret"])}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON(), json({{"error", "code invalide"}}));
  EXPECT_EQ(b.cookie, preAuth);

  // The space and the tab around the code check that the handler trims it before verifying.
  r = b.Post("/api/auth/totp/enroll/confirm", {{"code", " " + CodeNow(ts, second["secret"]) + "\t"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), json({{"stage", "full"}}));
  // 43200 seconds is 12 hours, the full session's lifetime in the test configuration, in place of
  // the 300 of the password step.
  EXPECT_EQ(CookieAttributes(r), "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_NE(b.cookie, preAuth);

  json me = b.Get("/api/me").JSON();
  EXPECT_EQ(me["stage"], "full");
  EXPECT_EQ(me["is_admin"], false);
  EXPECT_EQ(me["idle_timeout_s"], 1800);
  EXPECT_EQ(me["recording"], json({{"ssh", true}, {"vnc", true}}));
  EXPECT_EQ(me["tools"], json({{"clipboard", true},
                               {"file_transfer", false},
                               {"sftp", false},
                               {"transfer_max_mb", 1024}}));
  EXPECT_TRUE(me.contains("prefs")) << me;
  const std::string expires = me["expires_at"];
  // Either spelling of UTC is accepted, so the test does not depend on which one the formatter
  // writes.
  EXPECT_TRUE(expires.ends_with("Z") || expires.ends_with("+00:00")) << expires;

  // The pre-authentication cookie no longer works.
  Browser old{ts, preAuth};
  r = old.Get("/api/me");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON(), json({{"error", "non authentifié"}}));

  r = b.Post("/api/auth/logout");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Max-Age=0 makes a browser delete the cookie at once; the other attributes match those it was
  // set with.
  EXPECT_EQ(CookieAttributes(r), "; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(b.cookie, "");
  EXPECT_EQ(ts.st().ListAudit(1)[0].Event, "logout");
}

TEST(SignIn, CodeStepAndWrongStages) {
  TestServer ts;
  ts.SetNow(std::chrono::system_clock::now());  // every code of the test in one step
  // This browser ends with a full session and keeps it, so it can later call an endpoint meant for
  // the code step.
  Browser setup{ts, ""};
  std::string secret = Enroll(ts, setup, "alice");

  Browser b{ts, ""};
  Reply r = b.Post("/api/auth/login", {{"username", "alice"}, {"password", kPassword}});
  EXPECT_EQ(r.JSON(), json({{"stage", "mfa"}}));
  EXPECT_EQ(b.Get("/api/me").JSON(),
            json({{"stage", "mfa"}, {"username", "alice"}, {"id", ts.st().UserByUsername("alice").ID}}));

  // An enrolled account waiting for its code must not enrol again, or the password alone would be
  // enough to replace the second factor.
  r = b.Post("/api/auth/totp/enroll");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON(), json({{"error", "étape d'authentification incorrecte"}}));
  // The opposite mismatch: a session already at the full stage is refused by the code step,
  // whatever the code.
  EXPECT_EQ(setup.Post("/api/auth/totp/verify", {{"code", "123456"}}).status, 403);

  // The code of the enrolment's step was used: a replay is refused.
  r = b.Post("/api/auth/totp/verify", {{"code", CodeNow(ts, secret)}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON(), json({{"error", "code invalide"}}));
}

TEST(SignIn, RefusalsLookTheSame) {
  TestServer ts;
  AddUser(ts, "alice");
  Browser b{ts, ""};
  // One body has a real account with a wrong password, the other an unknown account with a
  // password that is valid elsewhere. Status, message and absence of a cookie must be the same for
  // both.
  for (const json& body : {json{{"username", "alice"}, {"password", "mauvais"}},
                           json{{"username", "personne"}, {"password", kPassword}}}) {
    Reply r = b.Post("/api/auth/login", body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.JSON(), json({{"error", "identifiant ou mot de passe incorrect"}}));
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  }
  // An array is well-formed JSON but not an object, and gets the same 400 as unreadable text.
  Reply r = b.Post("/api/auth/login", json::array());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON(), json({{"error", "requête JSON invalide"}}));
  // The refused sign-ins set no cookie, so this request carries no session and fails before its
  // code matters.
  r = b.Post("/api/auth/totp/verify", {{"code", "123456"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON(), json({{"error", "non authentifié"}}));
}

TEST(SignIn, LogoutFromPreAuthentication) {
  TestServer ts;
  AddUser(ts, "alice");
  Browser b{ts, ""};
  b.Post("/api/auth/login", {{"username", "alice"}, {"password", kPassword}});
  ASSERT_FALSE(b.cookie.empty());
  EXPECT_EQ(b.Post("/api/auth/logout").status, 204);
  EXPECT_EQ(b.cookie, "");
  // The query result is compared as text. Zero rows shows that signing out deletes even a
  // half-finished session instead of only clearing the cookie.
  EXPECT_EQ(*ts.db().Scalar("SELECT count(*) FROM sessions"), "0");
}

TEST(SignIn, SecureCookieAndRateLimit) {
  config::Config cfg = testing::TestConfig();
  cfg.CookieSecure = true;
  // Makes the X-Forwarded-For header count as the client's address, which lets one test process
  // play several clients.
  cfg.TrustProxy = true;
  TestServer ts(cfg);
  ts.SetNow(std::chrono::system_clock::now());  // no token comes back during the burst
  AddUser(ts, "alice");
  Browser b{ts, ""};
  Reply r = b.Post("/api/auth/login", {{"username", "alice"}, {"password", kPassword}});
  ASSERT_EQ(r.status, 200);
  // Browsers accept the __Host- prefix only on a cookie with Secure, Path=/ and no Domain, which
  // the attributes checked next satisfy.
  EXPECT_TRUE(b.cookie.starts_with("__Host-kiv_session=")) << b.cookie;
  EXPECT_EQ(CookieAttributes(r), "; Path=/; Max-Age=300; HttpOnly; Secure; SameSite=Strict");

  // A burst of 10 per address: quick refusals count as much as sign-ins.
  auto attempt = [&](const std::string& address) {
    // The body is not JSON, so an attempt the limiter lets through stops at decoding with 400 and
    // never reaches the password check.
    return ts.Do(Call{"POST",
                      "/api/auth/login",
                      {{"Content-Type", "application/json"}, {"X-Forwarded-For", address}},
                      "pas du JSON"});
  };
  // These ten use up the burst for this address, so the eleventh gets 429. The earlier sign-in
  // sent no forwarded address and does not count against it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("203.0.113.9").status, 400);
  r = attempt("203.0.113.9");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.Get("Retry-After"), "30");
  EXPECT_EQ(r.JSON(), json({{"error", "trop de tentatives, réessayez dans un instant"}}));
  // Another address still gets 400 and not 429, so the limit is kept per client.
  EXPECT_EQ(attempt("203.0.113.10").status, 400);
  // The newest audit entry is still the first sign-in: neither the undecodable requests nor the
  // limited one left a record.
  EXPECT_EQ(ts.st().ListAudit(1)[0].Event, "login.password_ok");
}

}  // namespace
}  // namespace kiv::api
