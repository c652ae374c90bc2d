// The personal endpoints through a real HTTP client against a server on
// loopback with its real store.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/testing.h"
#include "internal/auth/auth.h"
#include "internal/secure/secure.h"

namespace kiv::api {
namespace {

using nlohmann::json;
using testing::Browser;
using http::testing::Call;
using http::testing::Reply;
using testing::Repeat;
using testing::TestServer;


// Saves a minimal SSH target and returns its id. No access is granted here; a test that needs it
// adds it itself.
int64_t AddTarget(store::Store& st, const std::string& name) {
  store::Target t;
  t.Name = name;
  t.Protocol = "ssh";
  t.Host = "127.0.0.1";
  t.Port = 22;
  t.Username = "kiv";
  t.AuthMethod = "password";
  return st.SaveTarget(t);
}

int64_t UserID(store::Store& st, const std::string& name) { return st.UserByUsername(name).ID; }

// Looks only through the entries that ListAudit(100) returns, which suits tests that log a handful
// of events.
bool Audited(store::Store& st, std::string_view event) {
  for (const store::AuditEntry& e : st.ListAudit(100)) {
    if (e.Event == event) return true;
  }
  return false;
}

TEST(Personal, SnippetsAreValidatedNormalisedAndScopedToTheirOwner) {
  TestServer ts;
  Browser alice{ts, ts.SignIn("alice")};
  Browser bob{ts, ts.SignIn("bob")};
  // A new user's list is an empty array, not null, and the body ends with a newline.
  EXPECT_EQ(alice.Send("GET", "/api/snippets").body, "[]\n");

  const std::string nameError = "le nom doit faire entre 1 et 64 caractères";
  const std::string commandError = "la commande doit faire entre 1 et 8000 caractères";
  // Rows for a refusal leave out name and command, which then stay empty and are not compared.
  struct Case {
    std::string what;
    json body;
    int status;
    std::string error;         // for a refusal
    std::string name, command;  // as stored
  };
  // The rows run in order against one store, so they depend on each other: "disque" from the first
  // row is what makes the later "nom déjà pris" row a conflict. The 8000 and 8001 rows use a
  // two-byte letter to show that characters are counted, not bytes.
  const Case cases[] = {
      {"nom et fins de ligne", {{"name", "  disque \t"}, {"command", "df -h\r\n\r\n"}}, 200, "", "disque", "df -h"},
      {"CR LF intérieurs", {{"name", "deux"}, {"command", "a\r\nb\rc\r\n"}}, 200, "", "deux", "a\nb\rc"},
      {"blancs gardés devant", {{"name", "blanc"}, {"command", "  ls\n\n"}}, 200, "", "blanc", "  ls"},
      {"8000 lettres accentuées", {{"name", "long"}, {"command", Repeat("é", 8000)}}, 200, "", "long", Repeat("é", 8000)},
      {"64 caractères", {{"name", Repeat("è", 64)}, {"command", "x"}}, 200, "", Repeat("è", 64), "x"},
      {"8001 caractères", {{"name", "trop"}, {"command", Repeat("é", 8001)}}, 400, commandError},
      {"blancs et fins de ligne seulement", {{"name", "vide"}, {"command", " \r\n\n\t \r\n"}}, 400, commandError},
      {"sans commande", {{"name", "rien"}}, 400, commandError},
      {"nom blanc", {{"name", " \u00a0 "}, {"command", "ls"}}, 400, nameError},
      {"nom de 65 caractères", {{"name", Repeat("a", 65)}, {"command", "ls"}}, 400, nameError},
      {"nom déjà pris", {{"name", "disque"}, {"command", "du"}}, 409, "une commande de ce nom existe déjà"},
      {"pas un objet", json::array(), 400, "requête JSON invalide"},
      {"texte", "disque", 400, "requête JSON invalide"},
      {"commande coupée au NUL", {{"name", "nul"}, {"command", std::string("ls\0; rm", 8)}}, 400, "requête JSON invalide"},
  };
  for (const Case& c : cases) {
    Reply r = alice.Send("POST", "/api/snippets", c.body);
    // Stops the test at the first wrong status, since the checks after the loop rely on the
    // accepted rows being stored.
    ASSERT_EQ(r.status, c.status) << c.what << " : " << r.body;
    json got = r.JSON();
    if (c.status != 200) {
      // Compares the whole object, so an extra field in a refusal would fail too.
      EXPECT_EQ(got, json({{"error", c.error}})) << c.what;
      continue;
    }
    EXPECT_GT(got["id"].get<int64_t>(), 0) << c.what;
    EXPECT_EQ(got["name"], c.name) << c.what;
    EXPECT_EQ(got["command"], c.command) << c.what;
    // None of the accepted rows sends "run", so this checks the default.
    EXPECT_EQ(got["run"], false) << c.what;
    // The parsed json type sorts its keys, so the order in which the fields were sent has to be
    // checked through the reply itself.
    EXPECT_EQ(r.Keys(), (std::vector<std::string>{"id", "name", "command", "run"})) << c.what;
  }

  // Another user may use the same name, but never reach alice's rows.
  Reply own = bob.Send("POST", "/api/snippets", {{"name", "Disque"}, {"command", "df"}, {"run", true}});
  // Alice already holds "disque", so a success here shows that names are unique per user and not
  // across users.
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.JSON()["run"], true);
  // The loop above kept no ids, so the row is found again by its name.
  int64_t blanc = 0;
  for (const json& s : alice.Send("GET", "/api/snippets").JSON()) {
    if (s["name"] == "blanc") blanc = s["id"];
  }
  std::string path = "/api/snippets/" + std::to_string(blanc);
  // The body carries the id of a row bob does own. If that id were used, his own snippet would be
  // renamed and the answer would be 200; a 404 shows that the path decided.
  Reply stolen = bob.Send("PUT", path, {{"id", own.JSON()["id"]}, {"name", "pris"}, {"command", "rm"}});
  EXPECT_EQ(stolen.status, 404);
  EXPECT_EQ(stolen.JSON(), json({{"error", "introuvable"}}));
  // The answer is the same 404 as for an id that does not exist, so bob cannot tell that the row
  // is there.
  EXPECT_EQ(bob.Send("DELETE", path).status, 404);

  // A PUT takes its id from the path, never from the body.
  Reply renamed = alice.Send("PUT", path, {{"id", 999}, {"name", "Blanc 2"}, {"command", "ls -a"}, {"run", true}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The body asked for 999.
  EXPECT_EQ(renamed.JSON()["id"], blanc);

  std::vector<std::string> names;
  for (const json& s : alice.Send("GET", "/api/snippets").JSON()) names.push_back(s["name"]);
  // These are the five accepted rows, with "blanc" under its new name. No refused row left
  // anything behind, and bob's "Disque" does not show up. The list comes sorted by name, not in
  // the order of saving.
  EXPECT_EQ(names, (std::vector<std::string>{"Blanc 2", "deux", "disque", "long", Repeat("è", 64)}));

  EXPECT_EQ(alice.Send("DELETE", path).status, 204);
  // A second delete finds no row and reports it, rather than answering 204 again.
  Reply again = alice.Send("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.JSON(), json({{"error", "introuvable"}}));
}

// Alice may use web through a direct grant and db through the group ops, but not secret. Bob has
// no grant at all, and the administrator needs none. Each row below plays one of these rights
// against the targets it names.
TEST(Personal, WorkspacesCheckTheirTargetsAndReplaceByExactName) {
  TestServer ts;
  store::Store& st = ts.st();
  Browser admin{ts, ts.SignIn("root", true)};
  Browser alice{ts, ts.SignIn("alice")};
  Browser bob{ts, ts.SignIn("bob")};
  int64_t web = AddTarget(st, "web");
  int64_t db = AddTarget(st, "db");
  int64_t secret = AddTarget(st, "secret");
  st.SetTargetAccess(web, {.Users = {UserID(st, "alice")}});
  store::Group ops{.Name = "ops", .Members = {UserID(st, "alice")}, .Targets = {db}};
  st.SaveGroup(ops);

  // Builds the item list in the shape the API expects, which also lets it serve as the expected
  // value in later comparisons.
  auto items = [](std::vector<std::pair<int64_t, bool>> list) {
    json out = json::array();
    for (auto [id, sync] : list) out.push_back({{"target_id", id}, {"sync", sync}});
    return out;
  };
  const std::string unknown = "machine inconnue dans l'espace de travail";
  const std::string countError = "un espace de travail contient de 1 à 16 sessions";
  // One more than the limit of 16. Every entry is a target alice may use, so only the count can
  // cause the refusal.
  std::vector<std::pair<int64_t, bool>> seventeen(17, {web, true});

  struct Case {
    std::string what;
    // A reference, so that each row is sent by one of the browsers signed in above.
    Browser& who;
    json body;
    int status;
    std::string error;   // for a refusal
    std::string layout;  // as stored
  };
  // The first row repeats web on purpose: duplicates are legal and must survive. In the
  // administrator's refused row, secret is usable and secret + 100 was never created, so one bad
  // item is enough to reject the whole list. "Admin" can be saved right after, as the refusal
  // stored nothing.
  const Case cases[] = {
      {"droit direct et par groupe, doublons gardés", alice,
       {{"name", " Prod "}, {"layout", "grid"}, {"sync", true}, {"items", items({{web, true}, {db, false}, {web, true}})}},
       200, "", "grid"},
      {"mosaïque avec une majuscule", alice, {{"name", "Maj"}, {"layout", "Grid"}, {"items", items({{web, true}})}}, 200, "", "tabs"},
      {"sans disposition", alice, {{"name", "Sans"}, {"items", items({{db, true}})}}, 200, "", "tabs"},
      {"cible non attribuée", alice, {{"name", "Non"}, {"items", items({{web, true}, {secret, true}})}}, 400, unknown},
      {"cible d'un autre", bob, {{"name", "Autre"}, {"items", items({{web, true}})}}, 400, unknown},
      {"administrateur, cible absente", admin, {{"name", "Admin"}, {"items", items({{secret, true}, {secret + 100, true}})}}, 400, unknown},
      {"administrateur, toute cible", admin, {{"name", "Admin"}, {"items", items({{secret, false}})}}, 200, "", "tabs"},
      {"sans session", alice, {{"name", "Vide"}, {"items", json::array()}}, 400, countError},
      {"sans liste", alice, {{"name", "Vide"}}, 400, countError},
      {"17 sessions", alice, {{"name", "Trop"}, {"items", items(seventeen)}}, 400, countError},
      {"nom vide", alice, {{"name", "  "}, {"items", items({{web, true}})}}, 400, "le nom doit faire entre 1 et 64 caractères"},
      {"cible fractionnaire", alice, {{"name", "Frac"}, {"items", {{{"target_id", web + 0.5}, {"sync", true}}}}}, 400, "requête JSON invalide"},
      {"pas un objet", alice, json::array({{{"name", "Liste"}}}), 400, "requête JSON invalide"},
  };
  for (const Case& c : cases) {
    Reply r = c.who.Send("POST", "/api/workspaces", c.body);
    ASSERT_EQ(r.status, c.status) << c.what << " : " << r.body;
    json got = r.JSON();
    if (c.status != 200) {
      EXPECT_EQ(got, json({{"error", c.error}})) << c.what;
      continue;
    }
    EXPECT_EQ(got["layout"], c.layout) << c.what;
    // Items must come back exactly as sent, in the same order and with the repeated target.
    EXPECT_EQ(got["items"], c.body["items"]) << c.what;
    EXPECT_TRUE(got["updated_at"].is_string()) << c.what;
    EXPECT_EQ(r.Keys(), (std::vector<std::string>{"id", "name", "layout", "sync", "items", "updated_at"})) << c.what;
    EXPECT_EQ(r.Keys("/items/0"), (std::vector<std::string>{"target_id", "sync"})) << c.what;
  }

  // Alice's list is sorted by name as Maj, Prod, Sans, which puts Prod at index 1. It was sent as
  // " Prod ", so the blanks were trimmed.
  json prod = alice.Send("GET", "/api/workspaces").JSON()[1];
  ASSERT_EQ(prod["name"], "Prod");
  EXPECT_EQ(prod["sync"], true);

  // The same name replaces that workspace; another letter case makes a second one.
  Reply replaced = alice.Send("POST", "/api/workspaces", {{"name", "Prod"}, {"items", items({{db, true}})}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // The same id shows that the row was replaced and not deleted and created anew.
  EXPECT_EQ(replaced.JSON()["id"], prod["id"]);
  EXPECT_EQ(replaced.JSON()["items"], items({{db, true}}));
  // The first version had sync set and this body leaves it out. The false shows that saving
  // replaces the whole record and does not merge fields.
  EXPECT_EQ(replaced.JSON()["sync"], false);
  ASSERT_EQ(alice.Send("POST", "/api/workspaces", {{"name", "PROD"}, {"items", items({{web, true}})}}).status, 200);
  std::vector<std::string> names;
  for (const json& w : alice.Send("GET", "/api/workspaces").JSON()) names.push_back(w["name"]);
  // Plain byte order would put PROD before Prod, so this list also shows that sorting does not go
  // by letter case first.
  EXPECT_EQ(names, (std::vector<std::string>{"Maj", "Prod", "PROD", "Sans"}));

  // A PUT renames by id; onto another workspace's name it is refused.
  std::string path = "/api/workspaces/" + std::to_string(prod["id"].get<int64_t>());
  Reply clash = alice.Send("PUT", path, {{"name", "Maj"}, {"items", items({{web, true}})}});
  // The POST with an existing name above replaced the row; a PUT must not, or renaming would
  // silently destroy another workspace.
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.JSON(), json({{"error", "un espace de travail de ce nom existe déjà"}}));
  Reply renamed = alice.Send("PUT", path, {{"name", "Production"}, {"layout", "grid"}, {"items", items({{web, false}})}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.JSON()["id"], prod["id"]);
  EXPECT_EQ(renamed.JSON()["name"], "Production");

  // Another user's workspace stays out of reach, even for an administrator.
  Reply foreign = admin.Send("PUT", path, {{"name", "À moi"}, {"items", items({{web, true}})}});
  // The administrator may use web, so the target check passes and the 404 comes from the update
  // itself, which looks only among the caller's own workspaces.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.JSON(), json({{"error", "introuvable"}}));
  EXPECT_EQ(admin.Send("DELETE", path).status, 404);
  // The owner's delete succeeds after the administrator's attempt, which shows that the attempt
  // removed nothing.
  EXPECT_EQ(alice.Send("DELETE", path).status, 204);
  EXPECT_EQ(alice.Send("DELETE", path).status, 404);
}

// The right to the target decides who may mark it, and each user's marks are kept apart.
TEST(Personal, FavouritesNeedTheRightToTheTarget) {
  TestServer ts;
  store::Store& st = ts.st();
  Browser admin{ts, ts.SignIn("root", true)};
  Browser alice{ts, ts.SignIn("alice")};
  int64_t mine = AddTarget(st, "mine");
  int64_t other = AddTarget(st, "other");
  int64_t alice_id = UserID(st, "alice");
  st.SetTargetAccess(mine, {.Users = {alice_id}});
  auto path = [](int64_t id) { return "/api/targets/" + std::to_string(id) + "/favorite"; };

  Reply on = alice.Send("PUT", path(mine), {{"favorite", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.JSON(), json({{"favorite", true}}));
  // Setting a favourite twice is no error, and the set below still holds one entry.
  EXPECT_EQ(alice.Send("PUT", path(mine), {{"favorite", true}}).status, 200);
  EXPECT_EQ(st.Favorites(alice_id), (std::set<int64_t>{mine}));

  // A refused right looks like a missing target, is audited, and is answered
  // before the body is read.
  Reply denied = alice.Send("PUT", path(other), {{"favorite", "oui"}});
  // The body "oui" is invalid and would give 400, as it does for mine further down. Getting 404
  // instead shows that the right is checked first.
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(denied.JSON(), json({{"error", "cible introuvable"}}));
  EXPECT_TRUE(Audited(st, "access.denied"));
  // An administrator passes the access check, so this 404 can only come from the target not
  // existing.
  EXPECT_EQ(admin.Send("PUT", path(other + 100), {{"favorite", true}}).status, 404);
  EXPECT_EQ(admin.Send("PUT", path(other), {{"favorite", true}}).status, 200);
  EXPECT_EQ(alice.Send("PUT", path(mine), {{"favorite", "oui"}}).status, 400);

  // Leaving the field out means false, so an empty object removes the mark.
  Reply off = alice.Send("PUT", path(mine), json::object());
  EXPECT_EQ(off.JSON(), json({{"favorite", false}}));
  EXPECT_TRUE(st.Favorites(alice_id).empty());
  // Alice's changes left the administrator's own favourite in place.
  EXPECT_EQ(st.Favorites(UserID(st, "root")), (std::set<int64_t>{other}));
}

// Accepted themes are read back from the store, not just from the answer.
TEST(Personal, ThemeComesFromTheExactSet) {
  TestServer ts;
  Browser alice{ts, ts.SignIn("alice")};
  int64_t id = UserID(ts.st(), "alice");
  for (const char* theme : {"system", "dark", "light", "nord", "dracula", "gruvbox", "solarized"}) {
    Reply r = alice.Send("PUT", "/api/me/prefs", {{"theme", theme}});
    ASSERT_EQ(r.status, 200) << theme << " : " << r.body;
    EXPECT_EQ(r.JSON(), json({{"theme", theme}}));
    EXPECT_EQ(ts.st().UserPrefs(id).Theme, theme);
  }
  // A wrong letter case, an empty string and an unknown word are refused alike; none falls back to
  // a default.
  for (const json& theme : {json("Nord"), json(""), json("sepia")}) {
    Reply r = alice.Send("PUT", "/api/me/prefs", {{"theme", theme}});
    EXPECT_EQ(r.status, 400) << theme;
    EXPECT_EQ(r.JSON(), json({{"error", "thème inconnu"}}));
  }
  EXPECT_EQ(alice.Send("PUT", "/api/me/prefs", json::object()).status, 400);
  // "solarized" was the last theme accepted by the first loop, so none of the four refusals
  // changed the stored value.
  EXPECT_EQ(ts.st().UserPrefs(id).Theme, "solarized");
}

// Two sessions of one user are opened so that the effect of the change on each can be compared.
TEST(Personal, OwnPasswordChangeSignsOutTheOtherBrowsersOnly) {
  TestServer ts;
  store::Store& st = ts.st();
  const std::string current = "ancien mot de passe";
  int64_t id = st.CreateUser("alice", secure::HashPassword(current), false);
  // The store gets the hash of the token while the cookie carries the token itself. The session
  // has passed every sign-in stage and lasts an hour, so it cannot expire during the test.
  auto signIn = [&](const std::string& token) {
    st.CreateSession(auth::HashToken(token), id, auth::kStageFull,
                     std::chrono::system_clock::now() + std::chrono::hours(1), "127.0.0.1", "test");
    return Browser{ts, ts.server().cookieName() + "=" + token};
  };
  Browser here = signIn("jeton-ici");
  Browser there = signIn("jeton-ailleurs");
  // Records one failure beforehand, so that the final check can tell an untouched count of 1 from
  // a reset to 0 or an increase to 2.
  st.RecordLoginFailure(id, 10, std::chrono::minutes(15));

  struct Case {
    std::string what;
    json body;
    std::string error;
  };
  // Each row passes the checks before the one it aims at: "court" has 5 characters and fails the
  // policy, while the unchanged password has 19 and passes it, failing only for being the same.
  const Case refused[] = {
      {"mauvais mot de passe actuel", {{"current", "autre chose"}, {"new", "nouveau mot de passe"}},
       "mot de passe actuel incorrect"},
      {"trop court", {{"current", current}, {"new", "court"}},
       "le mot de passe doit contenir au moins 12 caractères"},
      {"inchangé", {{"current", current}, {"new", current}}, "le nouveau mot de passe doit être différent"},
  };
  for (const Case& c : refused) {
    Reply r = here.Send("POST", "/api/me/password", c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.JSON(), json({{"error", c.error}})) << c.what;
  }
  EXPECT_TRUE(Audited(st, "account.password_change_failed"));
  // The policy and sameness refusals must not be logged as a change either.
  EXPECT_FALSE(Audited(st, "account.password_changed"));
  // The old password still works after the three refusals.
  EXPECT_TRUE(secure::VerifyPassword(current, st.UserByID(id).PasswordHash));

  Reply changed = here.Send("POST", "/api/me/password", {{"current", current}, {"new", "nouveau mot de passe"}});
  ASSERT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(changed.body, "");
  EXPECT_TRUE(Audited(st, "account.password_changed"));
  store::User after = st.UserByID(id);
  EXPECT_TRUE(secure::VerifyPassword("nouveau mot de passe", after.PasswordHash));
  // Neither the wrong password in the refused rows nor the successful change touched it.
  EXPECT_EQ(after.FailedLogins, 1);  // the count is left as it was

  // Any endpoint that needs a sign-in would do: the browser that made the change still gets in,
  // the other one is turned away.
  EXPECT_EQ(here.Send("GET", "/api/snippets").status, 200);
  Reply gone = there.Send("GET", "/api/snippets");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.JSON(), json({{"error", "non authentifié"}}));
}

}  // namespace
}  // namespace kiv::api
