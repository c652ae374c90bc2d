#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "internal/sshproxy/connection.h"
#include "internal/sshproxy/fixture_test.h"

namespace kiv::sshproxy {
namespace {

using testing::ReadUntil;
using testing::Write;

class ShellTest : public testing::SshdOnIo {
 protected:
  Shell Open(Client& client) { return OpenShell(client, 80, 24, io_.get_executor()); }
};

TEST_F(ShellTest, RunsCommandsFollowsWindowChangesAndEnds) {
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  Shell shell = Open(client);

  Write(shell, "stty size; echo kiv-$((6*7))\n");
  std::string out = ReadUntil(shell, "kiv-42");
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;
  EXPECT_NE(out.find("kiv-42"), std::string::npos) << out;

  shell.Resize(100, 40);
  Write(shell, "stty size; echo kiv-$((6*8))\n");
  out = ReadUntil(shell, "kiv-48");
  EXPECT_NE(out.find("40 100"), std::string::npos) << out;

  // The end of the remote shell is the end of the output, without error.
  Write(shell, "exit\n");
  ReadUntil(shell, "\x01never");
  char buf[16];
  EXPECT_EQ(testing::ReadSome(shell, buf, sizeof buf), 0u);
}

// More than either side's channel window, both ways: nothing stalls.
TEST_F(ShellTest, BulkOutputAndInput) {
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  Shell shell = Open(client);

  Write(shell, "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo kiv-$((6*7))\n");
  std::string out = ReadUntil(shell, "kiv-42");
  EXPECT_GE(std::count(out.begin(), out.end(), 'x'), 3000000);

  // Raw mode first (its marker shows only once it is on), so that no byte is lost.
  Write(shell, "stty raw -echo; echo kiv-$((6*9)); head -c 3000000 | wc -c; stty sane\n");
  ReadUntil(shell, "kiv-54");
  Write(shell, std::string(3000000, 'a'));
  out = ReadUntil(shell, "3000000");
  EXPECT_NE(out.find("3000000"), std::string::npos);
}

// The target's side of the connection dies: reads and writes fail, none hangs.
TEST_F(ShellTest, ConnectionCutUnderTheShell) {
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  Shell shell = Open(client);
  Write(shell, "kill -9 $PPID\n");  // the sshd process that serves this connection
  // An error, not the end of the output.
  EXPECT_NE(testing::ErrorOf([&] { ReadUntil(shell, "\x01never"); }), "");
  EXPECT_THROW(Write(shell, "x"), kiv::Error);
}

TEST_F(ShellTest, RefusedTerminal) {
  Client client = DialPassword(kbd_port_, "kbd_ed25519_key.pub");  // PermitTTY no
  std::string err = testing::ErrorOf([&] { Open(client); });
  EXPECT_EQ(err.rfind("demande de terminal : ", 0), 0u) << err;
}

TEST_F(ShellTest, PendingOperationsEndWithTheShellOrTheClient) {
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  Shell first = Open(client);
  Shell second = Open(client);

  auto pending_read = [](Shell& sh, char* buf, std::size_t len) {
    auto done = std::make_shared<std::promise<std::string>>();
    sh.Stdout().ReadSome({buf, len}, [done](std::exception_ptr err, std::size_t) {
      done->set_value(err ? kiv::Message(err) : "");
    });
    return done->get_future();
  };
  // Reads that wait: the shells say nothing more once they print their marker.
  auto quiet = [](Shell& sh, std::string_view marker_cmd, std::string_view marker) {
    Write(sh, "stty -echo; echo " + std::string(marker_cmd) + "; sleep 60\n");
    ReadUntil(sh, std::string(marker) + "\r\n");
  };

  char buf1[64], buf2[64];
  quiet(first, "kiv-$((6*7))", "kiv-42");
  auto read1 = pending_read(first, buf1, sizeof buf1);
  first.Close();
  EXPECT_EQ(read1.get(), "canal SSH fermé");
  EXPECT_THROW(Write(first, "x"), kiv::Error);

  // The other shell on the same connection goes on.
  quiet(second, "kiv-$((6*8))", "kiv-48");
  auto read2 = pending_read(second, buf2, sizeof buf2);
  client.Close();
  EXPECT_EQ(read2.get(), "connexion SSH fermée");
  EXPECT_THROW(Write(second, "x"), kiv::Error);
  EXPECT_THROW(Open(client), kiv::Error);
}

// A shell's wake may let go of the last hold on it, whose end removes its
// waiter: closing the connection must not then wait on itself.
TEST_F(ShellTest, AWakeMayRemoveItsWaiter) {
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  std::shared_ptr<Connection> conn = client.Conn();
  auto id = std::make_shared<uint64_t>();
  *id = conn->AddWaiter([c = conn.get(), id] { c->RemoveWaiter(*id); });
  auto closed = std::make_shared<std::promise<void>>();
  std::thread([conn, closed] {
    conn->Close();
    closed->set_value();
  }).detach();
  EXPECT_EQ(closed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kiv::sshproxy
