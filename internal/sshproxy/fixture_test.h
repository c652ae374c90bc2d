// What the tests of this package share: keys made by ssh-keygen in a temporary
// folder, the sshd peers of scripts/peers/sshd (KIV_TEST_SSHD_*), and blocking
// helpers over a shell's completions.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/sshproxy/sshproxy.h"

namespace kiv::sshproxy::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard output of a shell command; the test fails when it fails.
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_TRUE(p != nullptr && pclose(p) == 0) << command;
  return out;
}

// The first two fields of an authorized-keys or ssh-keygen -l line.
inline std::string TwoFields(const std::string& line) {
  std::istringstream in(line);
  std::string a, b;
  in >> a >> b;
  return a + " " + b;
}

// A fresh folder for generated keys, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kiv-sshproxy-test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  // A new key pair: the private key file's text and the public key's line.
  struct Key {
    std::string file, priv, pub;
  };
  Key NewKey(const std::string& name, const std::string& args) {
    std::string file = path_ + "/" + name;
    Run("ssh-keygen -q -C '' -f " + file + " " + args + " </dev/null");
    return Key{file, ReadFile(file), ReadFile(file + ".pub")};
  }

 private:
  std::string path_;
};

// OpenSSH's own SHA-256 fingerprint of a public key file.
inline std::string KeygenFingerprint(const std::string& pub_file) {
  std::istringstream in(Run("ssh-keygen -lf " + pub_file + " -E sha256"));
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

inline Context Within(std::chrono::milliseconds d, std::stop_token stop = {}) {
  return Context{std::chrono::steady_clock::now() + d, std::move(stop)};
}

// The message of the kiv::Error that f throws ("" when it throws none).
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const kiv::Error& e) {
    return e.what();
  }
  return "";
}

// A TCP listener on loopback that never accepts nor speaks: the kernel
// completes the connection, then nothing comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_;
};

// A loopback port with nothing listening.
inline int ClosedPort() {
  SilentServer s;
  return s.port();
}

// The peers of scripts/peers/sshd; the test fails when they are missing.
class Sshd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("KIV_TEST_SSHD_DIR");
    if (dir == nullptr) {
      GTEST_FAIL() << "KIV_TEST_SSHD_* absents : lancer les tests par scripts/test, ou "
                      "exporter la sortie de scripts/peers/sshd start DIR";
    }
    dir_ = dir;
    port_ = std::atoi(std::getenv("KIV_TEST_SSHD_PORT"));
    kbd_port_ = std::atoi(std::getenv("KIV_TEST_SSHD_KBD_PORT"));
    user_ = std::getenv("KIV_TEST_SSHD_USER");
    password_ = std::getenv("KIV_TEST_SSHD_PASSWORD");
    passphrase_ = std::getenv("KIV_TEST_SSHD_PASSPHRASE");
  }

  std::string File(const std::string& name) const { return ReadFile(dir_ + "/" + name); }

  Client DialPassword(int port, const std::string& host_key_file, std::string host = "127.0.0.1") {
    return Dial(Within(std::chrono::seconds(15)), host, port, File(host_key_file), user_,
                password_, "", "");
  }

  std::string dir_, user_, password_, passphrase_;
  int port_ = 0, kbd_port_ = 0;
};

// The same, with one io thread that drives the channels, as a terminal's
// strand drives its own.
class SshdOnIo : public Sshd {
 protected:
  void SetUp() override {
    Sshd::SetUp();
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_thread_.join();
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
};

// Blocking forms of a shell's operations, failing after 30 s.
inline std::size_t ReadSome(Shell& sh, char* buf, std::size_t len) {
  std::promise<std::size_t> got;
  sh.Stdout().ReadSome({buf, len}, [&](std::exception_ptr err, std::size_t n) {
    if (err) {
      got.set_exception(err);
    } else {
      got.set_value(n);
    }
  });
  auto f = got.get_future();
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "le terminal ne répond pas";
    sh.Close();
  }
  return f.get();
}

inline void Write(Shell& sh, std::string_view data) {
  std::promise<void> done;
  sh.Stdin().Write({data.data(), data.size()}, [&](std::exception_ptr err) {
    if (err) {
      done.set_exception(err);
    } else {
      done.set_value();
    }
  });
  auto f = done.get_future();
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "le terminal n'accepte plus rien";
    sh.Close();
  }
  f.get();
}

// Output read until it contains needle (or ends); returns all of it.
inline std::string ReadUntil(Shell& sh, std::string_view needle) {
  std::string out;
  char buf[32768];
  while (out.find(needle) == std::string::npos) {
    std::size_t n = ReadSome(sh, buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace kiv::sshproxy::testing
