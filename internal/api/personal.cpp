// What each signed-in user keeps for themself: favourite targets, command
// snippets, workspaces, the theme and the own password. Every store call is
// scoped to the caller, so a guessed id never reaches another user's rows.
#include <set>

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

// Lengths are counted with utf8::Count, in characters and not bytes: 8000 times "é" fits although
// it takes 16000 bytes. The refusal messages spell these limits out in words, so a limit and its
// message have to change together.
constexpr size_t kMaxNameChars = 64;
constexpr size_t kMaxCommandChars = 8000;
constexpr size_t kMaxWorkspaceItems = 16;

// Matched exactly, with no folding or trimming, so "Nord" is refused. The transparent std::less<>
// allows lookups by string view without building a string.
const std::set<std::string, std::less<>> kThemes = {
    "system", "dark", "light", "nord", "dracula", "gruvbox", "solarized"};

// A body without the field keeps the default, so an empty object clears the favourite.
struct FavoriteBody {
  bool favorite = false;
};
void from_json(const nlohmann::json& j, FavoriteBody& b) { field(j, "favorite", b.favorite); }

struct PasswordBody {
  std::string current;
  std::string next;
};
// The JSON key is "new", which is a C++ keyword and cannot name the member.
void from_json(const nlohmann::json& j, PasswordBody& b) {
  field(j, "current", b.current);
  field(j, "new", b.next);
}

// The answer to a failed store call of these endpoints; noun names the record
// ("une commande", "un espace de travail").
void personalError(Response& res, const std::exception& e, std::string_view noun) {
  if (Is(e, store::ErrExists)) {
    writeError(res, 409, std::string(noun) + " de ce nom existe déjà");
  } else if (Is(e, store::ErrNotFound)) {
    writeError(res, 404, "introuvable");
  } else {
    // Whatever the store did not flag as one of the two expected cases counts as a server error.
    internalError(res, e);
  }
}

// Expects a name that is already trimmed. Both save handlers trim first, so a name of blanks
// arrives with zero characters and fails here.
bool ValidName(std::string_view name) {
  size_t n = utf8::Count(name);
  return n >= 1 && n <= kMaxNameChars;
}

// CR LF pairs become LF and the trailing line ends go; nothing else changes.
std::string NormaliseCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    // A CR goes only when an LF follows; a lone CR stays. "a\r\nb\rc\r\n" becomes "a\nb\rc\n"
    // here, and the loop below then takes the last LF.
    if (command[i] == '\r' && i + 1 < command.size() && command[i + 1] == '\n') continue;
    out += command[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The trimming serves the emptiness test alone. Leading blanks stay in the stored command and
// count towards the limit.
bool ValidCommand(std::string_view command) {
  return !utf8::TrimSpace(command).empty() && utf8::Count(command) <= kMaxCommandChars;
}

}  // namespace

asio::awaitable<void> Server::handleSetFavorite(Request& req, Response& res) {
  std::optional<store::Target> target = co_await loadAllowedTarget(req, res);
  // loadAllowedTarget has already written the answer when it returns nothing. It runs before
  // decode, so a refused target is answered whatever the body holds.
  if (!target) co_return;
  FavoriteBody body;
  if (!co_await decode(req, res, body)) co_return;
  int64_t user = identity(req).User.ID;
  try {
    // Capturing by reference works because this coroutine stays suspended until the job is done,
    // which keeps its locals alive.
    co_await Blocking(Work::Store, [&] { st_.SetFavorite(user, target->ID, body.favorite); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  writeJSON(res, 200, {{"favorite", body.favorite}});
}

asio::awaitable<void> Server::handleListSnippets(Request& req, Response& res) {
  int64_t user = identity(req).User.ID;
  std::vector<store::Snippet> list;
  try {
    list = co_await Blocking(Work::Store, [&] { return st_.Snippets(user); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  // A user without snippets gets an empty array, since the vector converts to one. The ordered
  // JSON type keeps the fields in the order they are written.
  writeJSON(res, 200, nlohmann::ordered_json(list));
}

asio::awaitable<void> Server::handleSaveSnippet(Request& req, Response& res) {
  store::Snippet s;
  if (!co_await decode(req, res, s)) co_return;
  // Overwrites an id sent in the body, so the path alone decides which row is meant.
  s.ID = pathID(req);
  s.Name = std::string(utf8::TrimSpace(s.Name));
  // Cleaning comes before the checks so that they judge the text to be stored: 8000 characters
  // followed by CR LF pass, because the line end is gone by then.
  s.Command = NormaliseCommand(s.Command);
  if (!ValidName(s.Name)) {
    writeError(res, 400, "le nom doit faire entre 1 et 64 caractères");
    co_return;
  }
  if (!ValidCommand(s.Command)) {
    writeError(res, 400, "la commande doit faire entre 1 et 8000 caractères");
    co_return;
  }
  int64_t user = identity(req).User.ID;
  try {
    // The store works on s itself, and s is then the answer: after a POST it carries the id of the
    // new row.
    co_await Blocking(Work::Store, [&] { st_.SaveSnippet(user, s); });
  } catch (const std::exception& e) {
    personalError(res, e, "une commande");
    co_return;
  }
  writeJSON(res, 200, s);
}

asio::awaitable<void> Server::handleDeleteSnippet(Request& req, Response& res) {
  int64_t user = identity(req).User.ID;
  int64_t id = pathID(req);
  try {
    co_await Blocking(Work::Store, [&] { st_.DeleteSnippet(user, id); });
  } catch (const std::exception& e) {
    personalError(res, e, "une commande");
    co_return;
  }
  res.status = 204;
}

asio::awaitable<void> Server::handleListWorkspaces(Request& req, Response& res) {
  int64_t user = identity(req).User.ID;
  std::vector<store::Workspace> list;
  try {
    list = co_await Blocking(Work::Store, [&] { return st_.Workspaces(user); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  writeJSON(res, 200, nlohmann::ordered_json(list));
}

asio::awaitable<void> Server::handleSaveWorkspace(Request& req, Response& res) {
  store::Workspace w;
  if (!co_await decode(req, res, w)) co_return;
  w.Name = std::string(utf8::TrimSpace(w.Name));
  if (!ValidName(w.Name)) {
    writeError(res, 400, "le nom doit faire entre 1 et 64 caractères");
    co_return;
  }
  // An unknown layout is not refused: anything but the exact word "grid", such as "Grid" or an
  // absent field, becomes "tabs".
  if (w.Layout != "grid") w.Layout = "tabs";
  // Repeated targets count one by one. The limit also bounds the number of lookups made below.
  if (w.Items.empty() || w.Items.size() > kMaxWorkspaceItems) {
    writeError(res, 400, "un espace de travail contient de 1 à 16 sessions");
    co_return;
  }
  w.ID = pathID(req);

  const store::User& caller = identity(req).User;
  // A check that fails counts as a target the caller may not use.
  auto usable = [&](int64_t target) {
    try {
      // An administrator needs no grant, only a target that exists. TargetByID throws for a
      // missing one, and the catch turns that into false, so its result can be dropped.
      if (caller.IsAdmin) {
        st_.TargetByID(target);
        return true;
      }
      return st_.CanAccessTarget(caller.ID, target);
    } catch (const std::exception&) {
      return false;
    }
  };
  // The whole list is checked within one blocking job and stops at the first unusable target.
  bool allUsable = co_await Blocking(Work::Store, [&] {
    for (const store::WorkspaceItem& item : w.Items) {
      if (!usable(item.TargetID)) return false;
    }
    return true;
  });
  if (!allUsable) {
    writeError(res, 400, "machine inconnue dans l'espace de travail");
    co_return;
  }

  try {
    co_await Blocking(Work::Store, [&] {
      // With an id in the path, that row is updated, and a name taken by another workspace gives
      // 409. Without one, saving under an existing name replaces that workspace and keeps its id.
      if (w.ID != 0) {
        st_.UpdateWorkspace(caller.ID, w);
      } else {
        st_.SaveWorkspace(caller.ID, w);
      }
    });
  } catch (const std::exception& e) {
    personalError(res, e, "un espace de travail");
    co_return;
  }
  writeJSON(res, 200, w);
}

asio::awaitable<void> Server::handleDeleteWorkspace(Request& req, Response& res) {
  int64_t user = identity(req).User.ID;
  int64_t id = pathID(req);
  try {
    co_await Blocking(Work::Store, [&] { st_.DeleteWorkspace(user, id); });
  } catch (const std::exception& e) {
    personalError(res, e, "un espace de travail");
    co_return;
  }
  res.status = 204;
}

asio::awaitable<void> Server::handleSetPrefs(Request& req, Response& res) {
  store::Prefs prefs;
  if (!co_await decode(req, res, prefs)) co_return;
  if (!kThemes.contains(prefs.Theme)) {
    writeError(res, 400, "thème inconnu");
    co_return;
  }
  int64_t user = identity(req).User.ID;
  try {
    co_await Blocking(Work::Store, [&] { st_.SetUserPrefs(user, store::Prefs{prefs.Theme}); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  writeJSON(res, 200, prefs);
}

// The checks run in a fixed order: the current password, the policy, then the difference. Until
// the current password is proven, nothing is said about the new one.
asio::awaitable<void> Server::handleChangeOwnPassword(Request& req, Response& res) {
  PasswordBody body;
  if (!co_await decode(req, res, body)) co_return;
  const auth::Identity& caller = identity(req);

  bool matches = false;
  try {
    // Password hashing is slow by design, so it runs as compute work away from the coroutine's own
    // thread.
    matches = co_await Blocking(Work::Compute,
        [&] { return secure::VerifyPassword(body.current, caller.User.PasswordHash); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  if (!matches) {
    co_await auditReq(req, "account.password_change_failed", nullptr);
    writeError(res, 400, "mot de passe actuel incorrect");
    co_return;
  }
  try {
    // The policy reports a refusal by throwing, and the text of the exception goes to the client
    // as it is.
    secure::CheckPasswordPolicy(body.next);
  } catch (const std::exception& e) {
    writeError(res, 400, e.what());
    co_return;
  }
  // Comparing plain text is enough, as body.current has just been verified against the stored
  // hash.
  if (body.next == body.current) {
    writeError(res, 400, "le nouveau mot de passe doit être différent");
    co_return;
  }

  try {
    co_await Blocking(Work::Compute, [&] {
      std::string hash = secure::HashPassword(body.next);
      // Signs the user's other browsers out; this one stays.
      st_.SetPasswordKeepSession(caller.User.ID, hash, caller.Session.TokenHash);
    });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  // Recorded after the store call has succeeded, so a failed change leaves no entry claiming
  // success.
  co_await auditReq(req, "account.password_changed", nullptr);
  res.status = 204;
}

}  // namespace kiv::api
