// The administration endpoints through a real HTTP client against a server on
// loopback with its real store.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/api/testing.h"
#include "internal/auth/auth.h"
#include "internal/secure/secure.h"

namespace kiv::api {
namespace {

using nlohmann::json;
using http::testing::Call;
using http::testing::Reply;
using testing::Repeat;
using testing::TestServer;

const std::string kNameError =
    "identifiant invalide : 2 à 64 caractères parmi a-z, 0-9, « . », « _ », « - »";
const std::string kPolicyError = "le mot de passe doit contenir au moins 12 caractères";
const std::string kLastAdmin = "il doit rester au moins un administrateur actif";
const std::string kSelf = "impossible sur votre propre compte";

struct Browser : testing::Browser {
  Browser(TestServer& server, std::string session) : testing::Browser{server, std::move(session)} {}
  Reply Act(int64_t user, const std::string& action, const json& body = json::object()) {
    return Send("POST", "/api/admin/users/" + std::to_string(user) + "/" + action, body);
  }
};

int64_t UserID(store::Store& st, const std::string& name) { return st.UserByUsername(name).ID; }

// The newest audit row of that event, or null.
json LastAudit(store::Store& st, std::string_view event) {
  for (const store::AuditEntry& e : st.ListAudit(500)) {
    if (e.Event == event) return e.Details;
  }
  return nullptr;
}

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

TEST(Admin, UserCreationValidatesNameAndPassword) {
  TestServer ts;
  Browser root{ts, ts.SignIn("root", true)};
  struct Case {
    std::string what;
    json body;
    int status;
    std::string error;   // for a refusal
    std::string stored;  // name as stored
  };
  const Case cases[] = {
      {"majuscules et blancs", {{"username", "  Jean.Dupont "}, {"password", "douze-lettres"}, {"is_admin", false}}, 200, "", "jean.dupont"},
      {"12 caractères, 13 octets", {{"username", "eve"}, {"password", "abcdefghijké"}}, 200, "", "eve"},
      {"administrateur", {{"username", "chef_2"}, {"password", "douze-lettres"}, {"is_admin", true}}, 200, "", "chef_2"},
      {"une lettre", {{"username", "a"}, {"password", "douze-lettres"}}, 400, kNameError},
      {"blanc intérieur", {{"username", "jean dupont"}, {"password", "douze-lettres"}}, 400, kNameError},
      {"65 caractères", {{"username", Repeat("a", 65)}, {"password", "douze-lettres"}}, 400, kNameError},
      {"accent", {{"username", "éric"}, {"password", "douze-lettres"}}, 400, kNameError},
      {"11 caractères", {{"username", "court"}, {"password", "onze-lettre"}}, 400, kPolicyError},
      {"mot de passe non rogné", {{"username", "blanc"}, {"password", "  onze-lett "}}, 200, "", "blanc"},
      {"déjà pris", {{"username", "JEAN.DUPONT"}, {"password", "douze-lettres"}}, 409, "cet identifiant existe déjà"},
      {"JSON invalide", "pas un objet", 400, "requête JSON invalide"},
  };
  for (const Case& c : cases) {
    Reply r = root.Send("POST", "/api/admin/users", c.body);
    ASSERT_EQ(r.status, c.status) << c.what << " : " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.JSON(), json({{"error", c.error}})) << c.what;
      continue;
    }
    store::User u = ts.st().UserByUsername(c.stored);
    EXPECT_EQ(r.JSON(), json({{"id", u.ID}})) << c.what;
    EXPECT_TRUE(secure::VerifyPassword(c.body["password"].get<std::string>(), u.PasswordHash)) << c.what;
    EXPECT_EQ(u.IsAdmin, c.body.value("is_admin", false)) << c.what;
    EXPECT_FALSE(u.TOTPEnabled) << c.what;
    EXPECT_EQ(LastAudit(ts.st(), "user.created")["user"], c.stored) << c.what;
  }
  EXPECT_EQ(LastAudit(ts.st(), "user.created"), json({{"user", "blanc"}, {"admin", false}}));

  // Only administrators reach these routes.
  Browser alice{ts, ts.SignIn("alice")};
  EXPECT_EQ(alice.Send("GET", "/api/admin/users").status, 403);
  EXPECT_EQ(alice.Send("POST", "/api/admin/users", {{"username", "x2"}, {"password", "douze-lettres"}}).status, 403);
}

TEST(Admin, UserListShowsStateAndGroups) {
  TestServer ts;
  store::Store& st = ts.st();
  Browser root{ts, ts.SignIn("root", true)};
  ts.SignIn("bob");
  int64_t bob = UserID(st, "bob");
  st.RecordLoginFailure(bob, 1, std::chrono::minutes(15));
  store::Group g;
  g.Name = "ops";
  g.Members = {bob};
  st.SaveGroup(g);

  Reply r = root.Send("GET", "/api/admin/users");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = r.JSON();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["username"], "bob");
  EXPECT_EQ(list[0]["locked"], true);
  EXPECT_EQ(list[0]["groups"], json({g.ID}));
  EXPECT_EQ(list[1]["username"], "root");
  EXPECT_EQ(list[1]["groups"], json::array());
  EXPECT_EQ(list[1]["is_admin"], true);
  EXPECT_EQ(r.Keys("/1"), (std::vector<std::string>{"id", "username", "is_admin", "disabled", "mfa",
                                                   "locked", "groups", "created_at"}));
}

TEST(Admin, EachUserActionChangesTheAccountAndIsAudited) {
  TestServer ts;
  store::Store& st = ts.st();
  Browser root{ts, ts.SignIn("root", true)};
  Browser bob{ts, ts.SignIn("bob")};
  int64_t id = UserID(st, "bob");
  auto signedIn = [&] { return bob.Send("GET", "/api/me").status == 200; };

  ASSERT_EQ(root.Act(id, "promote").status, 204);
  EXPECT_TRUE(st.UserByID(id).IsAdmin);
  ASSERT_EQ(root.Act(id, "demote").status, 204);
  EXPECT_FALSE(st.UserByID(id).IsAdmin);

  ASSERT_EQ(root.Act(id, "disable").status, 204);
  EXPECT_TRUE(st.UserByID(id).Disabled);
  EXPECT_FALSE(signedIn()) << "la désactivation ferme les sessions";
  ASSERT_EQ(root.Act(id, "enable").status, 204);
  EXPECT_FALSE(st.UserByID(id).Disabled);

  st.RecordLoginFailure(id, 1, std::chrono::minutes(15));
  ASSERT_EQ(root.Act(id, "unlock").status, 204);
  EXPECT_FALSE(st.UserByID(id).LockedUntil.has_value());

  bob.cookie = ts.SignIn("bob2");
  int64_t bob2 = UserID(st, "bob2");
  Reply weak = root.Act(bob2, "password", {{"password", "court"}});
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.JSON(), json({{"error", kPolicyError}}));
  EXPECT_TRUE(signedIn());
  ASSERT_EQ(root.Act(bob2, "password", {{"password", "nouveau-secret"}}).status, 204);
  EXPECT_TRUE(secure::VerifyPassword("nouveau-secret", st.UserByID(bob2).PasswordHash));
  EXPECT_FALSE(signedIn()) << "le nouveau mot de passe ferme les sessions";

  st.SetPendingTOTP(bob2, "scellé");
  ASSERT_EQ(root.Act(bob2, "reset-mfa").status, 204);
  EXPECT_TRUE(st.UserByID(bob2).TOTPSecret.empty());
  EXPECT_EQ(LastAudit(st, "user.reset_mfa"), json({{"user", "bob2"}}));

  ASSERT_EQ(root.Act(bob2, "delete").status, 204);
  EXPECT_THROW(st.UserByID(bob2), Error);

  for (std::string event : {"user.promote", "user.demote", "user.disable", "user.enable",
                            "user.unlock", "user.password", "user.delete"}) {
    EXPECT_FALSE(LastAudit(st, event).is_null()) << event;
  }
  EXPECT_EQ(LastAudit(st, "user.delete"), json({{"user", "bob2"}}));

  // The user is looked up before the action name is read.
  Reply unknownUser = root.Act(999999, "voler");
  EXPECT_EQ(unknownUser.status, 404);
  EXPECT_EQ(unknownUser.JSON(), json({{"error", "utilisateur introuvable"}}));
  Reply unknownAction = root.Act(id, "Enable");
  EXPECT_EQ(unknownAction.status, 404);
  EXPECT_EQ(unknownAction.JSON(), json({{"error", "action inconnue"}}));
}

TEST(Admin, TheLastActiveAdministratorStays) {
  TestServer ts;
  store::Store& st = ts.st();
  Browser a{ts, ts.SignIn("anne", true)};
  ts.SignIn("bruno", true);
  int64_t idA = UserID(st, "anne");
  int64_t idB = UserID(st, "bruno");
  st.SetDisabled(idB, true);

  for (std::string action : {"demote", "disable", "delete"}) {
    Reply r = a.Act(idA, action);
    EXPECT_EQ(r.status, 400) << action;
    EXPECT_EQ(r.JSON(), json({{"error", kSelf}})) << action;
  }
  // Self actions that keep the account working are allowed.
  EXPECT_EQ(a.Act(idA, "promote").status, 204);
  // bruno is disabled, so demoting him leaves anne as the active administrator.
  EXPECT_EQ(a.Act(idB, "demote").status, 204);

  // anne is now the only administrator.
  EXPECT_EQ(st.CountOtherActiveAdmins(idA), 0);
  EXPECT_EQ(a.Act(idB, "delete").status, 204);
}

// Each one's guard passes alone; run together, the store's transaction keeps one.
TEST(Admin, TwoAdministratorsDemotingEachOtherLeaveOne) {
  TestServer ts;
  store::Store& st = ts.st();
  for (int round = 0; round < 5; ++round) {
    std::string na = "a" + std::to_string(round), nb = "b" + std::to_string(round);
    Browser a{ts, ts.SignIn(na, true)};
    Browser b{ts, ts.SignIn(nb, true)};
    // Earlier rounds' administrators step aside so that a and b are the only ones.
    for (const store::User& u : st.ListUsers()) {
      if (u.Username != na && u.Username != nb && u.IsAdmin) st.SetAdmin(u.ID, false);
    }
    int64_t idA = UserID(st, na), idB = UserID(st, nb);
    Reply ra, rb;
    std::thread ta([&] { ra = a.Act(idB, "demote"); });
    std::thread tb([&] { rb = b.Act(idA, "demote"); });
    ta.join();
    tb.join();
    // The second one to run may also meet the admin check of its own caller.
    EXPECT_EQ((ra.status == 204) + (rb.status == 204), 1) << ra.body << rb.body;
    EXPECT_EQ(st.CountOtherActiveAdmins(0), 1);
    Reply refused = ra.status == 204 ? rb : ra;
    if (refused.status == 400) {
      EXPECT_EQ(refused.JSON(), json({{"error", kLastAdmin}}));
    }
  }
}

TEST(Admin, GroupsAreValidatedSavedAndDeleted) {
  TestServer ts;
  store::Store& st = ts.st();
  Browser root{ts, ts.SignIn("root", true)};
  ts.SignIn("bob");
  int64_t bob = UserID(st, "bob");
  int64_t web = AddTarget(st, "web");
  const std::string nameError = "le nom doit faire entre 1 et 64 caractères";

  struct Case {
    std::string what;
    json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"nom rogné", {{"name", "  Ops "}, {"description", " équipe "}, {"members", {bob}}, {"targets", {web}}}, 200, ""},
      {"500 octets ASCII", {{"name", "ascii"}, {"description", Repeat("a", 500)}}, 200, ""},
      {"250 caractères de deux octets", {{"name", "deux"}, {"description", Repeat("é", 250)}}, 200, ""},
      {"251 caractères de deux octets", {{"name", "trop"}, {"description", Repeat("é", 251)}}, 400, "description trop longue"},
      {"nom vide", {{"name", "   "}}, 400, nameError},
      {"nom de 65 caractères", {{"name", Repeat("è", 65)}}, 400, nameError},
      {"nom pris", {{"name", " Ops"}}, 409, "un groupe porte déjà ce nom"},
  };
  for (const Case& c : cases) {
    Reply r = root.Send("POST", "/api/admin/groups", c.body);
    ASSERT_EQ(r.status, c.status) << c.what << " : " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.JSON(), json({{"error", c.error}})) << c.what;
    }
  }

  Reply list = root.Send("GET", "/api/admin/groups");
  ASSERT_EQ(list.status, 200);
  json groups = list.JSON();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2]["name"], "Ops");
  EXPECT_EQ(groups[2]["description"], "équipe");
  EXPECT_EQ(groups[2]["members"], json({bob}));
  EXPECT_EQ(groups[2]["targets"], json({web}));
  EXPECT_EQ(LastAudit(st, "group.created"),
            json({{"group", "deux"}, {"members", json::array()}, {"targets", json::array()}}));
  int64_t ops = groups[2]["id"];
  int64_t ascii = groups[0]["id"];

  // Group membership shows in the user list and gives the right to the target.
  EXPECT_TRUE(st.CanAccessTarget(bob, web));
  std::string path = "/api/admin/groups/" + std::to_string(ops);
  Reply taken = root.Send("PUT", path, {{"name", "ascii"}});
  EXPECT_EQ(taken.status, 409);
  Reply missing = root.Send("PUT", "/api/admin/groups/999999", {{"name", "fantôme"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JSON(), json({{"error", "groupe introuvable"}}));

  Reply renamed = root.Send("PUT", path, {{"id", ascii}, {"name", "exploitation"}, {"members", json::array()}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.JSON(), json({{"id", ops}}));
  EXPECT_FALSE(st.CanAccessTarget(bob, web));
  EXPECT_EQ(LastAudit(st, "group.updated")["group"], "exploitation");

  // An id that does not parse creates a group, as POST does.
  Reply created = root.Send("PUT", "/api/admin/groups/abc", {{"name", "nouveau"}});
  ASSERT_EQ(created.status, 200);
  EXPECT_NE(created.JSON()["id"], ops);

  EXPECT_EQ(root.Send("DELETE", path).status, 204);
  EXPECT_EQ(LastAudit(st, "group.deleted"), json({{"group", "exploitation"}}));
  Reply again = root.Send("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.JSON(), json({{"error", "groupe introuvable"}}));
}

TEST(Admin, AuditListHonoursItsLimit) {
  TestServer ts;
  store::Store& st = ts.st();
  Browser root{ts, ts.SignIn("root", true)};
  for (int i = 0; i < 520; ++i) st.Audit(std::nullopt, "", "test.event", {{"n", i}}, "10.0.0.1");
  struct Case {
    std::string query;
    size_t rows;
  };
  const Case cases[] = {{"", 100}, {"?limit=0", 100}, {"?limit=-3", 100}, {"?limit=abc", 100},
                        {"?limit=1000", 100}, {"?limit=7", 7}, {"?limit=500", 500}};
  for (const Case& c : cases) {
    Reply r = root.Send("GET", "/api/admin/audit" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.JSON().size(), c.rows) << c.query;
  }
  json newest = root.Send("GET", "/api/admin/audit?limit=1").JSON()[0];
  EXPECT_EQ(newest["details"], json({{"n", 519}}));
  EXPECT_FALSE(newest.contains("user_id"));
  EXPECT_EQ(newest["ip"], "10.0.0.1");
}

}  // namespace
}  // namespace kiv::api
