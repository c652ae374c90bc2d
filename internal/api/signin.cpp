// Sign-in endpoints: password step, TOTP step or first enrolment, sign-out,
// and who is signed in.
#include <chrono>
#include <tuple>

#include "internal/api/qrcode.h"
#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/utf8.h"
#include "internal/http/blocking.h"
#include "internal/http/respond.h"
#include "internal/store/store.h"

namespace kiv::api {

using http::Blocking;
using http::decode;
using http::internalError;
using http::Request;
using http::Response;
using http::Work;
using http::writeError;
using http::writeJSON;

namespace {

// The pre-authentication web session lasts 5 minutes; so does its cookie.
constexpr std::chrono::seconds kPreAuthCookie{300};
constexpr int kQRCodePixels = 256;

struct LoginBody {
  std::string username;
  std::string password;
};

// The JSON library finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as LoginBody.
void from_json(const nlohmann::json& j, LoginBody& b) {
  field(j, "username", b.username);
  field(j, "password", b.password);
}

struct CodeBody {
  std::string code;
};

void from_json(const nlohmann::json& j, CodeBody& b) { field(j, "code", b.code); }

// Trims the name, then folds only ASCII A to Z, so "  Alice " becomes "alice" while the bytes of
// an accented letter stay as typed. The password never goes through here.
std::string normalizeUsername(std::string_view raw) {
  std::string name(utf8::TrimSpace(raw));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

asio::awaitable<void> Server::handleLogin(Request& req, Response& res) {
  LoginBody body;
  // When decode returns false the handler leaves without touching the response, so the refusal
  // must already be in it.
  if (!co_await decode(req, res, body)) co_return;
  const std::string name = normalizeUsername(body.username);
  std::string ip, agent;
  std::tie(ip, agent) = client(req);  // variables, not bindings: the lambdas capture them
  auth::LoginResult result;
  try {
    // The lambda captures by reference, which holds because the locals live in the coroutine frame
    // and the frame stays suspended here until the work is done.
    result = co_await Blocking(Work::Compute, [&] { return auth_.Login(name, body.password, ip, agent); });
  } catch (const std::exception& e) {
    // An unknown name and a wrong password both end in this one answer, so a caller cannot learn
    // which accounts exist.
    if (Is(e, auth::ErrInvalidCredentials)) {
      writeError(res, 401, "identifiant ou mot de passe incorrect");
    } else {
      internalError(res, e);
    }
    co_return;
  }
  // This token only opens the next step. The stage sent with it tells the client whether to enrol
  // or to ask for a code.
  setCookie(res, result.Token, kPreAuthCookie);
  writeJSON(res, 200, {{"stage", result.Stage}});
}

asio::awaitable<void> Server::handleTOTPVerify(Request& req, Response& res) {
  CodeBody body;
  if (!co_await decode(req, res, body)) co_return;
  std::string ip, agent;
  std::tie(ip, agent) = client(req);
  const std::string code(utf8::TrimSpace(body.code));
  co_await finishPromotion(
      res, [&] { return auth_.VerifyTOTP(identity(req), code, ip, agent); });
}

asio::awaitable<void> Server::handleEnrollConfirm(Request& req, Response& res) {
  CodeBody body;
  if (!co_await decode(req, res, body)) co_return;
  std::string ip, agent;
  std::tie(ip, agent) = client(req);
  const std::string code(utf8::TrimSpace(body.code));
  co_await finishPromotion(
      res, [&] { return auth_.ConfirmEnrollment(identity(req), code, ip, agent); });
}

// Shared end of both code steps: runs the step, which returns the token of the full session, and
// replaces the cookie with it. The callers' lambdas refer to their own locals, so they must
// co_await this and not detach it.
asio::awaitable<void> Server::finishPromotion(Response& res,
                                              std::function<std::string()> step) {
  std::string token;
  try {
    token = co_await Blocking(Work::Store, std::move(step));
  } catch (const std::exception& e) {
    if (Is(e, auth::ErrInvalidCode)) {
      // The pre-authentication session stays: the user may type again.
      writeError(res, 401, "code invalide");
    } else if (Is(e, auth::ErrNotAuthenticated)) {
      // With the session gone the cookie is useless, so it is dropped and the client starts again
      // from the password.
      clearCookie(res);
      writeError(res, 401, "session expirée, reconnectez-vous");
    } else {
      internalError(res, e);
    }
    co_return;
  }
  setCookie(res, token, std::chrono::duration_cast<std::chrono::seconds>(cfg_.SessionTTL));
  writeJSON(res, 200, {{"stage", auth::kStageFull}});
}

asio::awaitable<void> Server::handleEnrollStart(Request& req, Response& res) {
  auth::Enrollment enrollment;
  std::string png;
  try {
    co_await Blocking(Work::Compute, [&] {
      // Both results are written to the coroutine's locals from inside the work, so drawing the
      // image also stays off the coroutine's own thread.
      enrollment = auth_.StartEnrollment(identity(req));
      png = QRCodePNG(enrollment.URI, kQRCodePixels);
    });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  writeJSON(res, 200,
            {{"secret", enrollment.Secret},
             {"uri", enrollment.URI},
             {"qr", "data:image/png;base64," + Base64Encode(png)}});
}

asio::awaitable<void> Server::handleLogout(Request& req, Response& res) {
  std::string ip, agent;
  std::tie(ip, agent) = client(req);
  try {
    co_await Blocking(Work::Store, [&] { auth_.Logout(identity(req), ip, agent); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  // Reached only once Logout has succeeded; after a failure the browser keeps its cookie and can
  // try again.
  clearCookie(res);
  res.status = 204;
}

asio::awaitable<void> Server::handleMe(Request& req, Response& res) {
  const auth::Identity& id = identity(req);
  nlohmann::ordered_json me = {
      {"stage", id.Session.Stage}, {"username", id.User.Username}, {"id", id.User.ID}};
  // Before the full stage the answer stops at stage, name and id, so settings and preferences stay
  // hidden from someone who has only passed the password step.
  if (id.Session.Stage == auth::kStageFull) {
    me["is_admin"] = id.User.IsAdmin;
    me["expires_at"] = store::FormatTime(id.Session.ExpiresAt);
    me["idle_timeout_s"] =
        std::chrono::duration_cast<std::chrono::seconds>(cfg_.IdleTimeout).count();
    me["recording"] = {{"ssh", cfg_.RecordSessions}, {"vnc", cfg_.RecordVNC}};
    try {
      // The right side of the assignment is evaluated first, so a throw leaves no "prefs" key at
      // all instead of a null one.
      me["prefs"] = co_await Blocking(Work::Store, [&] { return st_.UserPrefs(id.User.ID); });
    } catch (const std::exception&) {
      // The answer goes out without preferences.
    }
    me["tools"] = {{"clipboard", cfg_.Clipboard},
                   {"file_transfer", xfer_ != nullptr},
                   {"sftp", cfg_.FileTransfer},
                   {"transfer_max_mb", cfg_.TransferMaxMB}};
  }
  writeJSON(res, 200, me);
}

}  // namespace kiv::api
