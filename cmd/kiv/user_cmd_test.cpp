#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cmd/kiv/cli.h"
#include "cmd/kiv/kiv_process_test_util.h"
#include "internal/base/base64.h"
#include "internal/secure/secure.h"
#include "internal/store/testdb.h"

namespace kiv::cli {
namespace {

using store::testing::TestDB;
using testing::Result;

const char* const kUsageError = "erreur : sous-commande manquante\n";

class UserCmdTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"},
            {"KIV_DATABASE_URL", db_.url()},
            {"KIV_MASTER_KEY", Base64Encode(std::string(32, 'm'))}};
  }

  Result Kiv(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), testing::KivPath());
    return testing::Run(args, input, Env());
  }

  // The same account made by the command, for the actions that need one.
  int64_t AddUser(const std::string& name) {
    return db_.store().CreateUser(name, secure::HashPassword("ancien-mot-de-passe"), false);
  }

  std::string Sessions() { return *db_.Scalar("SELECT count(*) FROM sessions"); }

  void AddSession(int64_t id, const std::string& hash) {
    db_.store().CreateSession(hash, id, "full",
                              std::chrono::system_clock::now() + std::chrono::hours(1), "ip",
                              "ua");
  }

  TestDB db_;
};

TEST_F(UserCmdTest, AddFromPipeWithoutTerminal) {
  const std::string sh = "printf 'motdepasse-solide\\n' | \"" + testing::KivPath() +
                         "\" user add carol";
  Result r = testing::Run({"/bin/sh", "-c", sh}, "", Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Utilisateur \"carol\" créé. La MFA sera configurée à sa première connexion.\n");

  store::User u = db_.store().UserByUsername("carol");
  EXPECT_FALSE(u.IsAdmin);
  EXPECT_FALSE(u.TOTPEnabled);
  EXPECT_TRUE(secure::VerifyPassword("motdepasse-solide", u.PasswordHash));
  auto audit = db_.store().ListAudit(10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Event, "user.created");
  EXPECT_EQ(audit[0].UserID, u.ID);
  EXPECT_EQ(audit[0].Username, "carol");
  EXPECT_EQ(audit[0].IP, "cli");
  EXPECT_EQ(audit[0].Details, nlohmann::json({{"admin", false}}));
}

TEST_F(UserCmdTest, NamesAndAdminOption) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool admin;
  };
  const Case cases[] = {
      {{"user", "add", "Alice"}, "alice", false},
      {{"user", "add", "--admin", "bob"}, "bob", true},
      {{"user", "add", "carl", "--admin"}, "carl", true},
      {{"user", "add", "-admin", " Dan "}, "dan", true},
      {{"user", "add", "eve", "-admin=false"}, "eve", false},
      {{"user", "add", "--admin=true", "fred"}, "fred", true},
  };
  for (const auto& c : cases) {
    // A last line without a line feed and a trailing CR LF are both accepted.
    Result r = Kiv(c.args, "motdepasse-solide \r\n");
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    store::User u = db_.store().UserByUsername(c.name);
    EXPECT_EQ(u.IsAdmin, c.admin) << c.name;
    EXPECT_TRUE(secure::VerifyPassword("motdepasse-solide ", u.PasswordHash)) << c.name;
    EXPECT_EQ(db_.store().ListAudit(1)[0].Details, nlohmann::json({{"admin", c.admin}}));
  }
  Result r = Kiv({"user", "add", "gus"}, "sans-fin-de-ligne");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      secure::VerifyPassword("sans-fin-de-ligne", db_.store().UserByUsername("gus").PasswordHash));
}

TEST_F(UserCmdTest, Refusals) {
  AddUser("alice");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      // Refused before any password is read (the input is empty).
      {{"user", "add", "a"},
       "",
       "erreur : nom invalide : 2 à 64 caractères parmi a-z, 0-9, « . », « _ », « - »\n"},
      {{"user", "add", "dave"},
       "onze-signes\n",
       "erreur : le mot de passe doit contenir au moins 12 caractères\n"},
      {{"user", "add", "dave"}, "", "erreur : aucun mot de passe reçu sur l'entrée standard\n"},
      {{"user", "add", "alice"}, "motdepasse-solide\n",
       "erreur : l'utilisateur \"alice\" existe déjà\n"},
      {{"user", "frobnicate", "alice"}, "", "erreur : sous-commande inconnue : frobnicate\n"},
      {{"user", "frobnicate", "nobody"}, "", "erreur : utilisateur \"nobody\" introuvable\n"},
      {{"user", "passwd", "nobody"}, "", "erreur : utilisateur \"nobody\" introuvable\n"},
      {{"user", "frobnicate"}, "", "erreur : nom d'utilisateur manquant\n"},
      {{"user", "add", "--admin"}, "", "erreur : nom d'utilisateur manquant\n"},
      {{"user", "add", "dave", "-admin=peut-être"},
       "",
       "erreur : valeur booléenne invalide \"peut-être\" pour -admin\n"},
      {{"user", "add", "--bogus", "dave"},
       "",
       "Utilisation de user add :\n  -admin\n    \tdonner les droits d'administration\n"
       "erreur : option inconnue : -bogus\n"},
  };
  for (const auto& c : cases) {
    Result r = Kiv(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(*db_.Scalar("SELECT string_agg(username, ',') FROM users"), "alice");

  Result r = Kiv({"user"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Usage());
  EXPECT_EQ(r.err, kUsageError);
}

TEST_F(UserCmdTest, AccountActions) {
  int64_t id = AddUser("alice");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string event;
    bool sessionsKept;
  };
  const Case cases[] = {
      {{"user", "passwd", "alice"},
       "nouveau-mot-de-passe\n",
       "Mot de passe changé, sessions fermées.\n",
       "user.password_changed",
       false},
      {{"user", "reset-mfa", "alice"},
       "",
       "MFA réinitialisée, sessions fermées. Réenrôlement à la prochaine connexion.\n",
       "mfa.reset",
       false},
      {{"user", "disable", "alice"}, "", "Fait.\n", "user.disabled", false},
      {{"user", "enable", "alice"}, "", "Fait.\n", "user.enabled", true},
      {{"user", "unlock", "alice"}, "", "Compte déverrouillé.\n", "account.unlocked", true},
  };
  for (const auto& c : cases) {
    db_.Exec("DELETE FROM sessions");
    AddSession(id, std::string(32, 'a'));
    db_.Exec(
        "UPDATE users SET failed_logins = 2, locked_until = now() + interval '1 hour', "
        "totp_secret = '\\x0102', totp_enabled = true, totp_last_step = 7");
    Result r = Kiv(c.args, c.input);
    ASSERT_EQ(r.status, 0) << c.event << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Sessions(), c.sessionsKept ? "1" : "0") << c.event;
    auto audit = db_.store().ListAudit(1)[0];
    EXPECT_EQ(audit.Event, c.event);
    EXPECT_EQ(audit.UserID, id);
    EXPECT_EQ(audit.IP, "cli");
    EXPECT_EQ(audit.Details, nlohmann::json::object());
  }

  // Each action changed what it says and only that; checked on a fresh row.
  db_.Exec(
      "UPDATE users SET failed_logins = 2, locked_until = now() + interval '1 hour', "
      "totp_secret = '\\x0102', totp_enabled = true, totp_last_step = 7");
  ASSERT_EQ(Kiv({"user", "passwd", "alice"}, "nouveau-mot-de-passe\n").status, 0);
  store::User u = db_.store().UserByID(id);
  EXPECT_EQ(u.FailedLogins, 0);
  EXPECT_FALSE(u.LockedUntil.has_value());
  EXPECT_TRUE(u.TOTPEnabled);
  EXPECT_TRUE(secure::VerifyPassword("nouveau-mot-de-passe", u.PasswordHash));

  ASSERT_EQ(Kiv({"user", "reset-mfa", "alice"}).status, 0);
  u = db_.store().UserByID(id);
  EXPECT_FALSE(u.TOTPEnabled);
  EXPECT_TRUE(u.TOTPSecret.empty());
  EXPECT_EQ(u.TOTPLastStep, 0);

  ASSERT_EQ(Kiv({"user", "disable", "alice"}).status, 0);
  EXPECT_TRUE(db_.store().UserByID(id).Disabled);
  ASSERT_EQ(Kiv({"user", "enable", "alice"}).status, 0);
  EXPECT_FALSE(db_.store().UserByID(id).Disabled);

  db_.Exec("UPDATE users SET failed_logins = 2, locked_until = now() + interval '1 hour'");
  ASSERT_EQ(Kiv({"user", "unlock", "alice"}).status, 0);
  u = db_.store().UserByID(id);
  EXPECT_EQ(u.FailedLogins, 0);
  EXPECT_FALSE(u.LockedUntil.has_value());
}

TEST_F(UserCmdTest, List) {
  const std::string header = "UTILISATEUR              ADMIN  MFA   ÉTAT       CRÉÉ LE\n";
  Result r = Kiv({"user", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header);

  int64_t zoe = AddUser("zoe");
  int64_t bob = AddUser("bob");
  AddUser("carol");
  int64_t alice = AddUser("alice");
  db_.store().SetAdmin(alice, true);
  db_.Exec("UPDATE users SET totp_secret = '\\x01', totp_enabled = true WHERE id = " +
           std::to_string(alice));
  db_.store().SetDisabled(bob, true);
  db_.Exec("UPDATE users SET locked_until = now() + interval '5 minutes' WHERE id IN (" +
           std::to_string(zoe) + "," + std::to_string(bob) + ")");
  db_.Exec("UPDATE users SET locked_until = now() - interval '5 minutes' WHERE username = 'carol'");
  db_.Exec("UPDATE users SET created_at = '2025-06-30 14:05:59+00'");

  r = Kiv({"user", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header +
                       "alice                    oui    oui   actif      2025-06-30 14:05\n"
                       "bob                      non    non   désactivé  2025-06-30 14:05\n"
                       "carol                    non    non   actif      2025-06-30 14:05\n"
                       "zoe                      non    non   verrouillé 2025-06-30 14:05\n");
}

// Reads from the terminal's master side until want appears or the child ends.
std::string ReadUntil(int master, const std::string& want) {
  std::string seen;
  while (seen.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

struct TerminalRun {
  int status;
  std::string shown;  // everything the terminal displayed
};

// Runs kiv on a fresh pseudo-terminal, typing each line once its prompt shows.
TerminalRun RunOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::vector<std::pair<std::string, std::string>>& dialogue) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string program = testing::KivPath();
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  TerminalRun run{-1, ""};
  for (const auto& [prompt, line] : dialogue) {
    run.shown += ReadUntil(master, prompt);
    std::string typed = line + "\n";
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }
  run.shown += ReadUntil(master, "\x01never\x01");
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(UserCmdTest, PasswordFromTerminalWithoutEcho) {
  auto env = Env();
  TerminalRun run = RunOnTerminal(
      {"user", "add", "erin"}, env,
      {{"Mot de passe : ", "secret-tape-1"}, {"Confirmation : ", "secret-tape-1"}});
  EXPECT_EQ(run.status, 0) << run.shown;
  EXPECT_EQ(run.shown.find("secret-tape-1"), std::string::npos) << run.shown;
  EXPECT_NE(run.shown.find("Mot de passe : \r\nConfirmation : \r\n"), std::string::npos)
      << run.shown;
  EXPECT_NE(run.shown.find("Utilisateur \"erin\" créé."), std::string::npos) << run.shown;
  EXPECT_TRUE(
      secure::VerifyPassword("secret-tape-1", db_.store().UserByUsername("erin").PasswordHash));

  run = RunOnTerminal({"user", "add", "fanny"}, env,
                      {{"Mot de passe : ", "secret-tape-1"}, {"Confirmation : ", "secret-tape-2"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.shown.find("erreur : les mots de passe ne correspondent pas"), std::string::npos)
      << run.shown;
  EXPECT_EQ(run.shown.find("secret-tape"), std::string::npos) << run.shown;
}

}  // namespace
}  // namespace kiv::cli
