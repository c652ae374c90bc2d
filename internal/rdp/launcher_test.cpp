/*
 * Runs the launcher against real child processes: each test writes a small shell script that plays
 * the bridge, reading the parameter line from its input and answering with status lines on
 * standard error. The scripts leave what they saw in files of the test's folder, which are read
 * back after the connection has closed. Elapsed times tell a child that ended by itself from one
 * killed after the three-second grace.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/rdp/rdp.h"

namespace kiv::rdp {
namespace {

using namespace std::chrono_literals;

// Bridges written as shell scripts, standing in for kiv-rdp's bridge.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-launcher-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& body) {
    // The counter gives each script its own file, so a test can start several.
    std::string path = dir_ + "/kiv-rdp-" + std::to_string(++n_);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string Slurp(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The error text of a start with the script as bridge.
  std::string Failure(const std::string& body, std::chrono::milliseconds limit = kStartLimit) {
    // Start must throw here; a start that succeeds is recorded as a failure and gives an empty
    // text.
    try {
      Start({}, Script(body), params_, limit);
      ADD_FAILURE() << "démarrage inattendu";
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  Params params_{.Host = "rdp.example", .Port = 3389, .Username = "bob", .Password = "s3cret",
                 .Width = 1280, .Height = 800, .Fingerprint = "AA:BB", .Layout = "fr",
                 .Title = "alice → srv", .Clipboard = true};
  std::string dir_;
  int n_ = 0;
};

TEST_F(LauncherTest, ReadyAfterDiagnosticsThenRelaysAndStopsOnClosedInput) {
  // Set in the parent so that its absence from the child's env file proves the environment is not
  // inherited.
  setenv("KIV_MASTER_KEY", "secret-du-serveur", 1);
  std::string d = dir_;
  // The shell's read takes just the parameter line, leaving the later bytes to cat. Closing the
  // input ends cat, and the script then writes "stopped". The second status comes after "ready"
  // and must not undo it.
  auto conn = Start({}, Script("read line; printf '%s\\n' \"$line\" > " + d + "/params\n"
                               "env > " + d + "/env\n"
                               "echo 'diagnostic' >&2\n"
                               "echo '{\"status\":\"ready\",\"width\":1280,\"height\":800}' >&2\n"
                               "echo '{\"status\":\"error\",\"message\":\"second\"}' >&2\n"
                               "cat\n"
                               "echo done > " + d + "/stopped\n"),
                    params_);
  unsetenv("KIV_MASTER_KEY");
  conn->Write(std::string_view("RFB bytes"));
  // A pipe may deliver the nine bytes in pieces, so they are gathered until complete.
  char buf[64];
  std::string got;
  while (got.size() < 9) got.append(buf, conn->Read(buf));
  EXPECT_EQ(got, "RFB bytes");

  auto before = std::chrono::steady_clock::now();
  conn->Close();
  conn->Close();
  // Less than the three-second grace, so the script left on the end of its input and was not
  // killed.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(Slurp("stopped"), "done\n");

  nlohmann::json p = nlohmann::json::parse(Slurp("params"));
  EXPECT_EQ(p["host"], "rdp.example");
  EXPECT_EQ(p["port"], 3389);
  EXPECT_EQ(p["password"], "s3cret");
  EXPECT_EQ(p["title"], "alice → srv");
  EXPECT_EQ(p["clipboard"], true);
  EXPECT_FALSE(p.contains("drive_dir"));
  EXPECT_FALSE(p.contains("drive_max_mb"));
  std::string env = Slurp("env");
  EXPECT_NE(env.find("PATH=/usr/bin:/bin"), std::string::npos);
  EXPECT_EQ(env.find("KIV_MASTER_KEY"), std::string::npos);
}

// The first script exits without reading, so writing the parameters may or may not fail with
// EPIPE; both ways lead to the same message. The long line has 70000 bytes against a limit of
// 65536.
TEST_F(LauncherTest, FailuresStopTheChild) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"exit 0\n", "la passerelle RDP s'est arrêtée sans réponse"},
      {"read l; echo '{\"status\":\"error\",\"kind\":\"auth\",\"message\":\"mot de passe\"}' >&2\n",
       "authentification RDP refusée : mot de passe"},
      {"read l; echo '{\"status\":\"error\",\"kind\":\"network\",\"message\":\"hôte muet\"}' >&2\n",
       "hôte muet"},
      // A line longer than the limit is dropped and the status after it found.
      {"read l; head -c 70000 /dev/zero | tr '\\0' x >&2; echo >&2\n"
       "echo '{\"status\":\"error\",\"message\":\"après la ligne longue\"}' >&2\n",
       "après la ligne longue"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(c.body), c.want) << c.body;

  try {
    Start({}, Script("read l; echo '{\"status\":\"error\",\"kind\":\"cert\",\"message\":\"x\"}' >&2\n"),
          params_);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The kind "cert" must arrive as the error callers can test for, not just as a text.
    EXPECT_TRUE(Is(e, ErrCertMismatch));
  }
}

TEST_F(LauncherTest, SilentChildTimesOutAndOneIgnoringItsInputIsKilled) {
  // The script never answers, so the 300 ms limit decides the message; stopping it then takes the
  // full grace and a SIGKILL to the group, sleep included.
  EXPECT_EQ(Failure("trap '' TERM; sleep 30\n", 300ms), "délai dépassé pendant la connexion RDP");

  // Its home folder, where FreeRDP's files go, goes with it; another
  // process's stays.
  const std::string other = "/tmp/kiv-rdp." + std::to_string(getpid()) + ".autre";
  // Named after the test's own process id, so the cleanup's prefix for the child does not match
  // it.
  std::filesystem::create_directories(other);
  // exec keeps the shell's process id, so the folder named with $$ still belongs to the process
  // being reaped. sleep ignores its closed input and has to be killed.
  auto conn = Start({},
                    Script("read l; mktemp -d /tmp/kiv-rdp.$$.XXXXXX >" + dir_ +
                           "/home; echo '{\"status\":\"ready\"}' >&2; exec sleep 30\n"),
                    params_);
  auto before = std::chrono::steady_clock::now();
  conn->Close();
  auto took = std::chrono::steady_clock::now() - before;
  // The lower bound shows that the grace was granted, with 100 ms of slack.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  std::string home = Slurp("home");
  ASSERT_FALSE(home.empty());
  // Drops the newline mktemp printed after the path.
  home.pop_back();
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
  EXPECT_TRUE(std::filesystem::exists(other));
  std::filesystem::remove(other);
}

TEST_F(LauncherTest, StopRequestEndsTheWait) {
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto before = std::chrono::steady_clock::now();
  try {
    Start(stop.get_token(), Script("read l; exec sleep 30\n"), params_);
    ADD_FAILURE();
  } catch (const Error&) {
  }
  t.join();
  // About 3.2 s is expected: 200 ms until the request, then the whole grace, as sleep does not
  // react to its closed input.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace kiv::rdp
