// kiv user: account management from a shell on the server.
#include <ctime>
#include <iostream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cmd/kiv/cli.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/password_prompt.h"
#include "internal/base/errors.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace kiv::cli {
namespace {

// The same rule as the database's CHECK on users.username.
const std::regex kUsernamePattern("^[a-z0-9._-]{2,64}$");

// Stored where audit rows keep a client address, since a shell command has none.
constexpr const char* kAuditIP = "cli";

struct Options {
  bool admin = false;
  std::vector<std::string> rest;  // the arguments after the options
};

// The option parser of "user <action>": one boolean option, admin, written
// -admin or --admin, alone or with =true / =false; parsing stops at the first
// argument that is not an option, or after "--".
Options parseOptions(const std::string& action, const std::vector<std::string>& args,
                     std::ostream& err) {
  Options opts;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" counts as an ordinary argument and ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // Removes one dash or two. A third dash, as in "---admin", is still at the front of the name
    // and is refused below, as is "-=true", which has no name.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      throw Error("syntaxe d'option incorrecte : " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // "--admin=false" splits into the name admin and the value false. "-admin=" gives an empty
    // value, which matches none of the accepted spellings and is refused.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "admin") {
      err << "Utilisation de user " << action
          << " :\n  -admin\n    \tdonner les droits d'administration\n";
      throw Error("option inconnue : -" + std::string(name));
    }
    // The next argument is not taken as the value: "-admin true" sets admin and leaves "true"
    // among the remaining arguments.
    if (!value) {
      opts.admin = true;
      continue;
    }
    bool parsed = false;
    // The option may be repeated and the last one wins, so "-admin -admin=false" ends with admin
    // off.
    for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (*value == on) opts.admin = parsed = true;
    }
    for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (*value == off) {
        opts.admin = false;
        parsed = true;
      }
    }
    if (!parsed) {
      throw Error("valeur booléenne invalide " + config::Quote(*value) + " pour -admin");
    }
  }
  opts.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return opts;
}

// Lowers ASCII letters only, so " Alice " becomes "alice". An accented capital stays as it is, and
// kUsernamePattern then refuses it when an account is added.
std::string normalizeName(std::string_view raw) {
  std::string name(utf8::TrimSpace(raw));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Pads on the right to width characters (not bytes); never cuts.
std::string pad(const std::string& text, size_t width) {
  // Counting bytes would misalign accented text: "ÉTAT" is 4 characters but 5 bytes in UTF-8, and
  // needs 6 spaces to reach width 10.
  size_t n = utf8::Count(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string listLine(const std::string& name, const std::string& admin, const std::string& mfa,
                     const std::string& state, const std::string& created) {
  return pad(name, 24) + " " + pad(admin, 6) + " " + pad(mfa, 5) + " " + pad(state, 10) + " " +
         created + "\n";
}

const char* yesNo(bool v) { return v ? "oui" : "non"; }

std::string localMinute(store::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

void listUsers(store::Store& st, std::ostream& out) {
  std::string text = listLine("UTILISATEUR", "ADMIN", "MFA", "ÉTAT", "CRÉÉ LE");
  // Read once, so that every row is compared with the same instant. A lock whose end has passed
  // shows as active, and a disabled account shows as disabled even if it is also locked.
  const auto now = std::chrono::system_clock::now();
  for (const store::User& u : st.ListUsers()) {
    const char* state = u.Disabled                               ? "désactivé"
                        : (u.LockedUntil && *u.LockedUntil > now) ? "verrouillé"
                                                                  : "actif";
    text += listLine(u.Username, yesNo(u.IsAdmin), yesNo(u.TOTPEnabled), state,
                     localMinute(u.CreatedAt));
  }
  out << text;
}

// Audit rows of these commands never fail the command.
void auditCli(store::Store& st, const store::User& u, std::string_view event,
              const nlohmann::json& details = nullptr) {
  // Callers come here after the change has been made, so reporting a failure now would wrongly
  // suggest that nothing happened.
  try {
    st.Audit(u.ID, u.Username, event, details, kAuditIP);
  } catch (const std::exception&) {
  }
}

void addUser(const std::string& name, bool admin, std::ostream& out) {
  withStore([&](store::Store& st, const config::Config&) {
    if (!std::regex_match(name, kUsernamePattern)) {
      throw Error("nom invalide : 2 à 64 caractères parmi a-z, 0-9, « . », « _ », « - »");
    }
    // Asked before the name is tried against the database.
    std::string hash = askPassword();
    store::User created;
    try {
      created.ID = st.CreateUser(name, hash, admin);
    } catch (const Error& e) {
      // Only the duplicate name gets its own message. Any other error is rethrown unchanged, with
      // its type and text intact.
      if (Is(e, store::ErrExists)) {
        throw Error("l'utilisateur " + config::Quote(name) + " existe déjà");
      }
      throw;
    }
    created.Username = name;
    auditCli(st, created, "user.created", {{"admin", admin}});
    out << "Utilisateur " << config::Quote(name)
        << " créé. La MFA sera configurée à sa première connexion.\n";
  });
}

void changeUser(const std::string& action, const std::string& name, std::ostream& out) {
  withStore([&](store::Store& st, const config::Config&) {
    // The account is looked up before the action is examined, so an unknown name is reported first
    // and passwd does not prompt for a password in vain.
    store::User u;
    try {
      u = st.UserByUsername(name);
    } catch (const Error& e) {
      if (Is(e, store::ErrNotFound)) {
        throw Error("utilisateur " + config::Quote(name) + " introuvable");
      }
      throw;
    }
    if (action == "passwd") {
      st.SetPassword(u.ID, askPassword());
      auditCli(st, u, "user.password_changed");
      out << "Mot de passe changé, sessions fermées.\n";
    } else if (action == "reset-mfa") {
      st.ResetTOTP(u.ID);
      auditCli(st, u, "mfa.reset");
      out << "MFA réinitialisée, sessions fermées. Réenrôlement à la prochaine connexion.\n";
    } else if (action == "disable" || action == "enable") {
      st.SetDisabled(u.ID, action == "disable");
      // Adding "d" to the action gives the event name: user.disabled or user.enabled.
      auditCli(st, u, "user." + action + "d");
      out << "Fait.\n";
    } else if (action == "unlock") {
      st.ResetLoginFailures(u.ID);
      auditCli(st, u, "account.unlocked");
      out << "Compte déverrouillé.\n";
    } else {
      throw Error("sous-commande inconnue : " + action);
    }
  });
}

}  // namespace

void userCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << Usage();
    throw Error("sous-commande manquante");
  }
  const std::string& action = args[0];
  if (action == "list") {
    withStore([&](store::Store& st, const config::Config&) { listUsers(st, out); });
    return;
  }

  std::string name;
  Options opts;
  // The name may come before or after the options. It has to be taken out first here, because
  // parseOptions stops at the first plain argument and would miss the option in "add alice
  // -admin". In "add -admin alice" the name is the first argument left over.
  if (args.size() >= 2 && !args[1].starts_with("-")) {
    name = args[1];
    opts = parseOptions(action, {args.begin() + 2, args.end()}, err);
  } else {
    opts = parseOptions(action, {args.begin() + 1, args.end()}, err);
    if (!opts.rest.empty()) name = opts.rest.front();
  }
  name = normalizeName(name);
  // Checked after normalising, so a name made of spaces alone is also treated as missing.
  if (name.empty()) throw Error("nom d'utilisateur manquant");

  if (action == "add") {
    addUser(name, opts.admin, out);
  } else {
    changeUser(action, name, out);
  }
}

}  // namespace kiv::cli
