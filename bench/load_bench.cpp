// The server under one user's load, run by bench/load against a real kiv serve:
//   kiv_load_bench setup USERS
//       adds USERS administrators with web sessions, the sshd peer as a target
//       and a target on a port that never answers (127.0.0.1:SILENT_PORT) to
//       the database of KIV_DATABASE_URL; prints the silent target id, the
//       sshd target id, then one cookie per line.
//   kiv_load_bench isolation ADDRESS COOKIES_FILE SILENT_PORT SILENT SSHD
//       another user's GET /api/me, p50 and p99 over 300 calls, on the idle
//       server and then while 100 dials hang on the silent target and 50
//       SFTP uploads trickle; the ratio of the two p99.
//   kiv_load_bench terminals PID ADDRESS COOKIES_FILE SSHD COUNT
//       COUNT terminals opened at once (10 per user): how many connect, in
//       what time, against as many shells opened at once on the same sshd
//       straight with libssh, in rotating rounds; kiv serve's memory per
//       terminal and its threads.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/direct_shell.h"
#include "bench/rounds.h"
#include "bench/targets.h"
#include "internal/api/testing.h"
#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/errors.h"
#include "internal/base/harness.h"
#include "internal/http/wsclient.h"
#include "internal/secure/secure.h"
#include "internal/store/store.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http::testing::WSClient;
using bench::DirectShell;
using bench::LoadAverage;
using bench::Median;
using bench::Rounds;
using harness::Env;
using harness::FileText;

constexpr int kDials = 100;
constexpr int kUploads = 50;
constexpr int kCalls = 300;
constexpr int kTerminalsPerUser = 10;
// Rounds of the terminals opened at once, through kiv and straight.
constexpr int kRounds = 3;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

int Setup(int users, int silent_port) {
  store::Store st = store::Open(Env("KIV_DATABASE_URL"));
  secure::Box box(Base64Decode(Env("KIV_MASTER_KEY"), Base64::Std).value());
  const std::string dir = Env("KIV_TEST_SSHD_DIR");
  int64_t silent = bench::AddSSHTarget(st, box, "muette", silent_port, dir);
  int64_t sshd = bench::AddSSHTarget(st, box, "sshd", std::stoi(Env("KIV_TEST_SSHD_PORT")), dir);
  std::cout << silent << "\n" << sshd << "\n";
  for (int i = 0; i < users; ++i) {
    std::string name = "charge" + std::to_string(i);
    int64_t id = st.CreateUser(name, "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$a2V5", true);
    std::string token = "jeton-" + name;
    st.CreateSession(auth::HashToken(token), id, auth::kStageFull,
                     std::chrono::system_clock::now() + 12h, "127.0.0.1", "bench");
    std::cout << "kiv_session=" << token << "\n";
  }
  return 0;
}

std::unique_ptr<WSClient> Terminal(const std::string& address, int64_t target,
                                   const std::string& cookie, const std::string& query = "") {
  return std::make_unique<WSClient>(
      address, "/api/targets/" + std::to_string(target) + "/ssh" + query,
      std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie},
                                                       {"Origin", "http://" + address}});
}

struct Latency {
  double p50_ms, p99_ms;
};

Latency Me(const std::string& address, const std::string& cookie) {
  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    http::testing::Call call;
    call.target = "/api/me";
    call.headers = {{"Cookie", cookie}};
    http::testing::Reply r = http::testing::Do(address, call);
    if (r.status != 200) throw Error("GET /api/me : " + std::to_string(r.status));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw Error("connexion");
  return fd;
}

int Isolation(const std::string& address, const std::vector<std::string>& cookies, int silent_port,
              int64_t silent, int64_t sshd) {
  // A port that accepts and never answers.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(silent_port));
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1024) != 0) {
    throw Error("port muet indisponible");
  }
  const std::string& observer = cookies.back();
  Latency idle = Me(address, observer);

  // 100 dials from ten users, each under its cap.
  std::vector<std::unique_ptr<WSClient>> dials;
  for (int i = 0; i < kDials; ++i) dials.push_back(Terminal(address, silent, cookies[i / 10]));

  // One terminal with SFTP, and 50 uploads into it that send a byte now and then.
  const std::string tid = "0123456789abcdef0123456789abcdef";
  auto sftp = Terminal(address, sshd, cookies[10], "?t=" + tid);
  if (auto m = sftp->Read(30s); !m || !m->text) throw Error("terminal SFTP non ouvert");
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::vector<int> uploads;
  for (int i = 0; i < kUploads; ++i) {
    int fd = Connect(port);
    std::string head = "POST /api/sftp/" + tid + "/file?dir=/tmp&overwrite=1&name=kiv-lent-" + std::to_string(i) +
                       " HTTP/1.1\r\nHost: " + address + "\r\nCookie: " + cookies[10] +
                       "\r\nX-Kiv-Upload: 1\r\nContent-Length: 1000000\r\n\r\nx";
    if (send(fd, head.data(), head.size(), 0) < 0) throw Error("envoi");
    uploads.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : uploads) send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(500ms);
    }
  });
  std::this_thread::sleep_for(1s);
  Latency loaded = Me(address, observer);
  done = true;
  trickle.join();
  for (int fd : uploads) close(fd);
  close(listener);

  std::printf("GET /api/me, serveur au repos : p50 %.2f ms, p99 %.2f ms\n", idle.p50_ms, idle.p99_ms);
  std::printf("GET /api/me, %d appels bloqués et %d envois au goutte-à-goutte : p50 %.2f ms, p99 %.2f ms\n",
              kDials, kUploads, loaded.p50_ms, loaded.p99_ms);
  std::printf("rapport des p99 : %.2f (objectif ≤ 2)\n", loaded.p99_ms / idle.p99_ms);
  return 0;
}

// A field of /proc/PID/status ("VmRSS", "Threads"), in its own unit.
long Status(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// How many of count terminals opened at once connect, and in what time.
struct Opened {
  int connected = 0;
  double seconds = 0;
  std::string failure;  // the first, with the number of failures
};

// Opens count sessions at once, each on a thread of its own, with open(i)
// (true when it connected); keeps them open until every one is done, then
// calls hold, then closes them.
template <class Session>
Opened OpenAtOnce(int count, const std::function<std::unique_ptr<Session>(int, bool&)>& open,
                  const std::function<void()>& hold = [] {}) {
  std::vector<std::unique_ptr<Session>> sessions(count);
  std::atomic<int> connected{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto t0 = Clock::now();
  std::vector<std::thread> openers;
  for (int i = 0; i < count; ++i) {
    openers.emplace_back([&, i] {
      try {
        bool ok = false;
        sessions[i] = open(i, ok);
        if (ok) ++connected;
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& t : openers) t.join();
  Opened out{connected.load(), std::chrono::duration<double>(Clock::now() - t0).count(), ""};
  if (!failures.empty()) out.failure = failures[0] + " (" + std::to_string(failures.size()) + " en tout)";
  hold();
  sessions.clear();
  // The target's side of the sessions ends before the next round.
  std::this_thread::sleep_for(5s);
  return out;
}

int Terminals(int pid, const std::string& address, const std::vector<std::string>& cookies, int64_t sshd,
              int count) {
  // Each open terminal holds a descriptor here too.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  long rss_before = Status(pid, "VmRSS");
  long threads_before = Status(pid, "Threads");
  long rss_after = 0, threads_after = 0;
  Opened first{};
  auto through_kiv = [&] {
    Opened o = OpenAtOnce<WSClient>(
        count,
        [&](int i, bool& ok) {
          auto ws = Terminal(address, sshd, cookies[i / kTerminalsPerUser]);
          auto m = ws->Read(120s);
          if (!m || !m->text || nlohmann::json::parse(m->data).value("type", "") != "connected") {
            throw Error(m ? m->data : "fermé");
          }
          ok = true;
          return ws;
        },
        [&] {
          if (rss_after != 0) return;
          std::this_thread::sleep_for(2s);
          rss_after = Status(pid, "VmRSS");
          threads_after = Status(pid, "Threads");
        });
    if (first.seconds == 0) first = o;
    return o;
  };
  // The same sshd straight, with kiv's time for a TCP connection.
  auto direct = [&] {
    return OpenAtOnce<DirectShell>(count, [](int, bool& ok) {
      auto shell = std::make_unique<DirectShell>(std::stoi(Env("KIV_TEST_SSHD_PORT")), 10s);
      ok = true;
      return shell;
    });
  };

  std::string load = LoadAverage();
  std::vector<Opened> kiv, straight;
  Rounds(kRounds, {[&] {
                     kiv.push_back(through_kiv());
                     return double(kiv.back().connected);
                   },
                   [&] {
                     straight.push_back(direct());
                     return double(straight.back().connected);
                   }});
  auto report = [&](const char* name, const std::vector<Opened>& rounds) {
    std::vector<double> connected, seconds;
    for (const Opened& o : rounds) {
      connected.push_back(o.connected);
      seconds.push_back(o.seconds);
    }
    std::printf("%d terminaux ouverts d'un coup, %s : %.0f connectés en %.1f s (médianes ; par tour :", count, name,
                Median(connected), Median(seconds));
    for (const Opened& o : rounds) std::printf(" %d", o.connected);
    std::printf(")\n");
    for (const Opened& o : rounds) {
      if (!o.failure.empty()) {
        std::printf("  premier échec : %s\n", o.failure.c_str());
        break;
      }
    }
  };
  report("par kiv", kiv);
  report("directement sur le même sshd", straight);
  std::printf("(%d tours alternés ; charge de la machine %s avant, %s après)\n", kRounds, load.c_str(),
              LoadAverage().c_str());
  if (first.connected > 0) {
    std::printf("mémoire de kiv serve par terminal : %.0f Kio\n",
                double(rss_after - rss_before) / first.connected);
  }
  std::printf("fils de kiv serve : %ld au repos, %ld avec les terminaux ouverts\n", threads_before, threads_after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 3 && a[0] == "setup") return Setup(std::stoi(a[1]), std::stoi(a[2]));
    if (a.size() == 6 && a[0] == "isolation") {
      return Isolation(a[1], Lines(a[2]), std::stoi(a[3]), std::stoll(a[4]), std::stoll(a[5]));
    }
    if (a.size() == 6 && a[0] == "terminals") {
      return Terminals(std::stoi(a[1]), a[2], Lines(a[3]), std::stoll(a[4]), std::stoi(a[5]));
    }
  } catch (const std::exception& e) {
    std::cerr << "erreur : " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage : kiv_load_bench setup USERS SILENT_PORT | isolation ... | terminals ...\n";
  return 2;
}
