// Administration of accounts, groups and the audit log. Every route here sits
// behind require and admin, so the caller is a signed-in administrator. The
// guards keep at least one working administrator: the store counts and changes
// in one transaction, so two administrators demoting each other at the same
// moment cannot both succeed.
#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/base/utf8.h"
#include "internal/http/blocking.h"
#include "internal/http/respond.h"
#include "internal/secure/secure.h"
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

constexpr int64_t kDefaultAuditRows = 100;
constexpr int64_t kMaxAuditRows = 500;
constexpr size_t kMaxGroupNameChars = 64;
constexpr size_t kMaxGroupDescriptionBytes = 500;

const std::set<std::string, std::less<>> kActions = {
    "enable", "disable", "unlock", "delete", "promote", "demote", "password", "reset-mfa"};
// The actions that could leave the bastion without an active administrator.
const std::set<std::string, std::less<>> kGuarded = {"demote", "disable", "delete"};

struct NewUserBody {
  std::string username;
  std::string password;
  bool isAdmin = false;
};
void from_json(const nlohmann::json& j, NewUserBody& b) {
  field(j, "username", b.username);
  field(j, "password", b.password);
  field(j, "is_admin", b.isAdmin);
}

struct PasswordBody {
  std::string password;
};
void from_json(const nlohmann::json& j, PasswordBody& b) { field(j, "password", b.password); }

nlohmann::ordered_json userJSON(const store::User& u, const std::vector<int64_t>& groups,
                        store::Time now) {
  return {{"id", u.ID},
          {"username", u.Username},
          {"is_admin", u.IsAdmin},
          {"disabled", u.Disabled},
          {"mfa", u.TOTPEnabled},
          {"locked", u.LockedUntil.has_value() && *u.LockedUntil > now},
          {"groups", groups},
          {"created_at", store::FormatTime(u.CreatedAt)}};
}

std::string NormaliseUsername(std::string_view raw) {
  std::string name(utf8::TrimSpace(raw));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return name;
}

bool ValidUsername(const std::string& name) {
  static const std::regex pattern("^[a-z0-9._-]{2,64}$");
  return std::regex_match(name, pattern);
}

// The policy's refusal as the answer; true when the password passes.
bool PasswordAccepted(Response& res, std::string_view password) {
  try {
    secure::CheckPasswordPolicy(password);
  } catch (const std::exception& e) {
    writeError(res, 400, e.what());
    return false;
  }
  return true;
}

}  // namespace

asio::awaitable<void> Server::handleListUsers(Request&, Response& res) {
  std::vector<store::User> users;
  std::map<int64_t, std::vector<int64_t>> groups;
  try {
    co_await Blocking(Work::Store, [&] {
      users = st_.ListUsers();
      groups = st_.UserGroups();
    });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  store::Time now = std::chrono::system_clock::now();
  auto out = nlohmann::ordered_json::array();
  for (const store::User& u : users) {
    auto it = groups.find(u.ID);
    out.push_back(userJSON(u, it == groups.end() ? std::vector<int64_t>{} : it->second, now));
  }
  writeJSON(res, 200, out);
}

asio::awaitable<void> Server::handleCreateUser(Request& req, Response& res) {
  NewUserBody body;
  if (!co_await decode(req, res, body)) co_return;
  std::string name = NormaliseUsername(body.username);
  if (!ValidUsername(name)) {
    writeError(res, 400,
               "identifiant invalide : 2 à 64 caractères parmi a-z, 0-9, « . », « _ », « - »");
    co_return;
  }
  if (!PasswordAccepted(res, body.password)) co_return;

  int64_t id = 0;
  try {
    id = co_await Blocking(Work::Compute, [&] {
      std::string hash = secure::HashPassword(body.password);
      return st_.CreateUser(name, hash, body.isAdmin);
    });
  } catch (const std::exception& e) {
    if (Is(e, store::ErrExists)) {
      writeError(res, 409, "cet identifiant existe déjà");
    } else {
      internalError(res, e);
    }
    co_return;
  }
  nlohmann::json details = {{"user", name}, {"admin", body.isAdmin}};
  co_await auditReq(req, "user.created", details);
  writeJSON(res, 200, {{"id", id}});
}

asio::awaitable<void> Server::handleUserAction(Request& req, Response& res) {
  int64_t id = pathID(req);
  store::User target;
  try {
    target = co_await Blocking(Work::Store, [&] { return st_.UserByID(id); });
  } catch (const std::exception& e) {
    if (Is(e, store::ErrNotFound)) {
      writeError(res, 404, "utilisateur introuvable");
    } else {
      internalError(res, e);
    }
    co_return;
  }

  std::string action(req.PathValue("action"));
  if (!kActions.contains(action)) {
    writeError(res, 404, "action inconnue");
    co_return;
  }
  bool guarded = kGuarded.contains(action);
  if (guarded && target.ID == identity(req).User.ID) {
    writeError(res, 400, "impossible sur votre propre compte");
    co_return;
  }

  std::string hash;
  if (action == "password") {
    PasswordBody body;
    if (!co_await decode(req, res, body)) co_return;
    if (!PasswordAccepted(res, body.password)) co_return;
    try {
      hash = co_await Blocking(Work::Compute, [&] { return secure::HashPassword(body.password); });
    } catch (const std::exception& e) {
      internalError(res, e);
      co_return;
    }
  }

  const store::AdminGuard keep = store::AdminGuard::KeepActiveAdmin;
  try {
    co_await Blocking(Work::Store, [&] {
      if (action == "enable") {
        st_.SetDisabled(id, false);
      } else if (action == "disable") {
        st_.SetDisabled(id, true, keep);
      } else if (action == "unlock") {
        st_.ResetLoginFailures(id);
      } else if (action == "delete") {
        st_.DeleteUser(id, keep);
      } else if (action == "promote") {
        st_.SetAdmin(id, true);
      } else if (action == "demote") {
        st_.SetAdmin(id, false, keep);
      } else if (action == "password") {
        st_.SetPassword(id, hash);
      } else {
        st_.ResetTOTP(id);
      }
    });
  } catch (const std::exception& e) {
    if (Is(e, store::ErrLastAdmin)) {
      writeError(res, 400, "il doit rester au moins un administrateur actif");
    } else if (Is(e, store::ErrNotFound)) {
      writeError(res, 404, "utilisateur introuvable");
    } else {
      internalError(res, e);
    }
    co_return;
  }

  std::string event = "user." + action;
  std::replace(event.begin(), event.end(), '-', '_');
  nlohmann::json details = {{"user", target.Username}};
  co_await auditReq(req, event, details);
  res.status = 204;
}

asio::awaitable<void> Server::handleListGroups(Request&, Response& res) {
  std::vector<store::Group> groups;
  try {
    groups = co_await Blocking(Work::Store, [&] { return st_.ListGroups(); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  auto out = nlohmann::ordered_json::array();
  for (const store::Group& g : groups) out.push_back(g);
  writeJSON(res, 200, out);
}

asio::awaitable<void> Server::handleSaveGroup(Request& req, Response& res) {
  store::Group g;
  if (!co_await decode(req, res, g)) co_return;
  g.ID = pathID(req);
  g.Name = std::string(utf8::TrimSpace(g.Name));
  g.Description = std::string(utf8::TrimSpace(g.Description));
  size_t nameChars = utf8::Count(g.Name);
  if (nameChars < 1 || nameChars > kMaxGroupNameChars) {
    writeError(res, 400, "le nom doit faire entre 1 et 64 caractères");
    co_return;
  }
  if (g.Description.size() > kMaxGroupDescriptionBytes) {
    writeError(res, 400, "description trop longue");
    co_return;
  }
  bool update = g.ID != 0;
  // The audit row shows the lists as sent.
  nlohmann::json details = {{"group", g.Name}, {"members", g.Members}, {"targets", g.Targets}};
  int64_t id = 0;
  try {
    id = co_await Blocking(Work::Store, [&] { return st_.SaveGroup(g); });
  } catch (const std::exception& e) {
    if (Is(e, store::ErrExists)) {
      writeError(res, 409, "un groupe porte déjà ce nom");
    } else if (Is(e, store::ErrNotFound)) {
      writeError(res, 404, "groupe introuvable");
    } else {
      internalError(res, e);
    }
    co_return;
  }
  co_await auditReq(req, update ? "group.updated" : "group.created", details);
  writeJSON(res, 200, {{"id", id}});
}

asio::awaitable<void> Server::handleDeleteGroup(Request& req, Response& res) {
  int64_t id = pathID(req);
  std::string name;
  try {
    name = co_await Blocking(Work::Store, [&] { return st_.DeleteGroup(id); });
  } catch (const std::exception& e) {
    if (Is(e, store::ErrNotFound)) {
      writeError(res, 404, "groupe introuvable");
    } else {
      internalError(res, e);
    }
    co_return;
  }
  nlohmann::json details = {{"group", name}};
  co_await auditReq(req, "group.deleted", details);
  res.status = 204;
}

asio::awaitable<void> Server::handleAudit(Request& req, Response& res) {
  int64_t limit = parseID(req.Query("limit"));
  if (limit < 1 || limit > kMaxAuditRows) limit = kDefaultAuditRows;
  std::vector<store::AuditEntry> rows;
  try {
    rows = co_await Blocking(Work::Store, [&] { return st_.ListAudit(limit); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  auto out = nlohmann::ordered_json::array();
  for (const store::AuditEntry& e : rows) out.push_back(e);
  writeJSON(res, 200, out);
}

}  // namespace kiv::api
