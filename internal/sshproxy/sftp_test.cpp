// The SFTP client against the sshd peers of scripts/peers/sshd: OpenSSH's own
// SFTP server, and one that answers the opening and then never again.
#include "internal/sshproxy/sftp.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <pwd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "internal/sshproxy/connection.h"
#include "internal/sshproxy/fixture_test.h"

namespace kiv::sshproxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ReadUntil;
using testing::Write;

class SFTPClientTest : public testing::SshdOnIo {
 protected:
  // f run on the io thread; the text of its failure, or "".
  std::string Run(std::function<asio::awaitable<void>()> f) {
    auto done = asio::co_spawn(io_, std::move(f), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) return "sans réponse";
    try {
      done.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::shared_ptr<SFTPClient> Start(Client& client, std::chrono::milliseconds limit = 10s) {
    return SFTPClient::Start(client.Conn(), io_.get_executor(), limit);
  }

};

TEST_F(SFTPClientTest, FilesAndFoldersOfTheTarget) {
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  auto c = Start(client);
  const std::string home = getpwnam(user_.c_str())->pw_dir;
  const std::string dir = home + "/kiv-sftp-client-" + std::to_string(getpid());
  std::string data(300000, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));

  EXPECT_EQ(Run([&]() -> asio::awaitable<void> {
              co_await c->Ready();
              EXPECT_EQ(co_await c->RealPath("."), home);
              co_await c->Mkdir(dir, 0755);

              SFTPWriter writer(c, co_await c->Open(dir + "/a", kSFTPWrite | kSFTPCreate | kSFTPExclusive, 0640), 4);
              co_await writer.Write(std::string_view(data).substr(0, 100001));
              co_await writer.Write(std::string_view(data).substr(100001));
              co_await writer.Finish();

              SFTPAttrs a = co_await c->Stat(dir + "/a");
              EXPECT_TRUE(a.IsRegular());
              EXPECT_EQ(a.size, data.size());
              EXPECT_EQ(a.permissions & 0777, 0640u);

              SFTPReader reader(c, co_await c->Open(dir + "/a", kSFTPRead, 0), 3);
              std::string back(data.size() + 10, '\0');
              size_t got = 0;
              while (size_t n = co_await reader.ReadAt(got, std::span(back).subspan(got))) got += n;
              EXPECT_EQ(got, data.size());
              EXPECT_TRUE(back.substr(0, got) == data);
              // Another offset drops what was asked for ahead.
              char some[10];
              EXPECT_EQ(co_await reader.ReadAt(123457, some), 10u);
              EXPECT_EQ(std::string_view(some, 10), std::string_view(data).substr(123457, 10));

              std::string handle = co_await c->OpenDir(dir);
              std::vector<std::string> names;
              for (;;) {
                std::vector<SFTPEntry> batch = co_await c->ReadDir(handle);
                if (batch.empty()) break;
                for (const SFTPEntry& e : batch) names.push_back(e.name);
              }
              co_await c->Close(handle);
              std::sort(names.begin(), names.end());
              EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a"}));

              co_await c->Rename(dir + "/a", dir + "/b");
              co_await c->Remove(dir + "/b");
            }),
            "");

  // The target's refusals, each with its sentinel or its own text.
  struct Case {
    std::function<asio::awaitable<void>()> f;
    const Sentinel* kind;
    std::string text;
  };
  const Case cases[] = {
      {[&]() -> asio::awaitable<void> { co_await c->LStat(dir + "/a"); }, &ErrSFTPNoSuchFile, ""},
      {[&]() -> asio::awaitable<void> { co_await c->OpenDir("/root"); }, &ErrSFTPPermission, ""},
      {[&]() -> asio::awaitable<void> { co_await c->Mkdir(dir, 0755); }, nullptr, "Failure (SSH_FX_FAILURE)"},
  };
  for (const Case& k : cases) {
    std::exception_ptr err;
    auto done = asio::co_spawn(io_, k.f, asio::use_future);
    try {
      done.get();
    } catch (...) {
      err = std::current_exception();
    }
    ASSERT_TRUE(err);
    if (k.kind != nullptr) {
      EXPECT_TRUE(Is(err, *k.kind)) << Message(err);
    } else {
      EXPECT_EQ(Message(err), k.text);
    }
  }
  EXPECT_FALSE(c->broken());
  std::filesystem::remove_all(dir);
  c->Stop("fin");
}

// A target that answers the opening and then nothing: the request fails at
// the deadline, the client is broken for good, and the shell on the same
// connection goes on.
TEST_F(SFTPClientTest, ATargetThatStopsAnsweringBreaksOnlyItsClient) {
  Client client = DialPassword(std::atoi(std::getenv("KIV_TEST_SSHD_MUTE_PORT")), "host_ed25519_key.pub");
  Shell shell = OpenShell(client, 80, 24, io_.get_executor());
  auto c = Start(client, 300ms);
  EXPECT_EQ(Run([&]() -> asio::awaitable<void> { co_await c->Ready(); }), "");
  EXPECT_EQ(Run([&]() -> asio::awaitable<void> { co_await c->Stat("/"); }), ErrSFTPTimeout.text);
  EXPECT_TRUE(c->broken());
  EXPECT_EQ(Run([&]() -> asio::awaitable<void> { co_await c->Stat("/"); }), ErrSFTPTimeout.text);

  Write(shell, "echo kiv-$((6*7))\n");
  EXPECT_NE(ReadUntil(shell, "kiv-42").find("kiv-42"), std::string::npos);
}

TEST_F(SFTPClientTest, ARefusedSubsystemFailsItsOpeningOnly) {
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  Shell shell = OpenShell(client, 80, 24, io_.get_executor());
  std::promise<std::string> opened;
  Channel channel = OpenSubsystem(client.Conn(), "absent", io_.get_executor(), [&](std::exception_ptr err) {
    opened.set_value(Message(err));
  });
  auto refusal = opened.get_future();
  ASSERT_EQ(refusal.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(refusal.get().rfind("ouverture du sous-système absent : ", 0), 0u);

  Write(shell, "echo kiv-$((6*7))\n");
  EXPECT_NE(ReadUntil(shell, "kiv-42").find("kiv-42"), std::string::npos);
}

// The shell's packets and the SFTP sessions' share one socket, and libssh
// reads it in many calls (a channel's poll, read or write): whichever
// channel's step reads a packet, the channel it is for is woken. The
// server's threads: a strand of an io_context that several threads run, so
// that the socket's readiness may come while a step is under way.
TEST_F(SFTPClientTest, PacketsReadByAnotherChannelWakeTheirOwn) {
  asio::io_context io(4);  // outlives the connection, whose socket it watches
  Client client = DialPassword(port_, "host_ed25519_key.pub");
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  asio::any_io_executor strand = asio::make_strand(io);

  struct Reader {
    Shell shell;
    char buf[4096];
    void Next(std::shared_ptr<Reader> self) {
      shell.Stdout().ReadSome(buf, [self](std::exception_ptr err, std::size_t n) {
        if (!err && n > 0) self->Next(self);
      });
    }
  };
  auto reader = std::make_shared<Reader>(Reader{OpenShell(client, 80, 24, strand), {}});
  asio::dispatch(strand, [reader] { reader->Next(reader); });

  for (int i = 0; i < 200; ++i) {
    auto c = SFTPClient::Start(client.Conn(), strand, 10s);
    auto done = asio::co_spawn(
        strand,
        [c]() -> asio::awaitable<void> {
          co_await c->Ready();
          co_await c->RealPath(".");
        },
        asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "session " << i;
    EXPECT_NO_THROW(done.get()) << "session " << i;
    c->Stop("fin");
  }
  reader->shell.Close();
  client.Close();
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kiv::sshproxy
