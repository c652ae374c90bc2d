// End-to-end figures of the terminal and desktop relays, run by bench/relays.
// Each figure is measured against its reference in the same run:
//   kiv_relay_bench setup
//       adds an administrator with a web session, the sshd peer, the quiet
//       sshd peer (KIV_BENCH_QUIET_SSHD_PORT and _DIR) and the VNC peer
//       without password as targets (KIV_DATABASE_URL, sealed with
//       KIV_MASTER_KEY); prints the cookie and the three target ids.
//   kiv_relay_bench throughput PLAIN RECORDED COOKIE SSH VNC FILE SECONDS
//       `cat FILE` through a direct libssh connection, through kiv serve
//       without recording (address PLAIN) and with it (RECORDED); then the
//       VNC peer's screen (raw rectangles) directly and through both.
//   kiv_relay_bench echo ADDRESS COOKIE SSH QUIET FILE NEIGHBOURS
//       keystroke echo (one byte to `cat` on a raw terminal) on the quiet
//       target directly and through kiv serve; then the same echo and GET
//       /healthz while NEIGHBOURS other terminals of the same server print
//       FILE flat out from the other target. The measuring thread keeps the
//       first processor of the bench's affinity, the neighbours the others.
//       The echo also goes through a relay that only copies bytes
//       (KIV_BENCH_FORWARD_PORT): what any relay adds on this machine.
//   kiv_relay_bench forward PORT
//       that relay: prints the port it listens on, then copies each
//       connection to and from 127.0.0.1:PORT, a thread for each way.
//   kiv_relay_bench idle PID ADDRESS COOKIE SSH SESSIONS
//       threads and memory of kiv serve (process PID) with SESSIONS idle
//       terminals open, against the same server with none.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/direct_shell.h"
#include "bench/rounds.h"
#include "bench/targets.h"
#include "internal/api/targets.h"
#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/errors.h"
#include "internal/base/harness.h"
#include "internal/http/wsclient.h"
#include "internal/secure/secure.h"
#include "internal/store/store.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
using WSClient = http::testing::WSClient;
using bench::AddSSHTarget;
using bench::DirectShell;
using bench::LoadAverage;
using bench::Median;
using bench::MedianRatio;
using bench::Rounds;
using harness::Env;
using harness::FileText;
// A double, so that dividing an integer byte count by it keeps the fraction of the rate.
constexpr double kMiB = 1024.0 * 1024.0;
// Rounds of each throughput comparison.
constexpr int kRounds = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The session row is written straight to the store, so the benches present its cookie and do not
// go through a password login.
int Setup() {
  store::Store st = store::Open(Env("KIV_DATABASE_URL"));
  int64_t user = st.CreateUser("bench", "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$a2V5", true);
  // The process id and the clock's ticks make the token differ from one run to the next. The store
  // receives its hash; the token itself leaves only through the printed cookie.
  std::string token = "bench-" + std::to_string(getpid()) + "-" +
                      std::to_string(Clock::now().time_since_epoch().count());
  st.CreateSession(auth::HashToken(token), user, auth::kStageFull,
                   std::chrono::system_clock::now() + std::chrono::hours(12), "127.0.0.1",
                   "bench");
  secure::Box box(Base64Decode(Env("KIV_MASTER_KEY"), Base64::Std).value());
  int64_t ssh_id = AddSSHTarget(st, box, "bench-sshd", std::stoi(Env("KIV_TEST_SSHD_PORT")),
                                Env("KIV_TEST_SSHD_DIR"));
  int64_t quiet_id = AddSSHTarget(st, box, "bench-sshd-quiet",
                                  std::stoi(Env("KIV_BENCH_QUIET_SSHD_PORT")),
                                  Env("KIV_BENCH_QUIET_SSHD_DIR"));
  store::Target vnc;
  vnc.Name = "bench-vnc";
  vnc.Protocol = "vnc";
  vnc.Host = "127.0.0.1";
  vnc.Port = std::stoi(Env("KIV_TEST_VNC_NOAUTH_PORT"));
  vnc.AuthMethod = "password";
  // The context of the seal depends on the target's id, so sealing happens in this callback, which
  // is handed the id.
  int64_t vnc_id = st.SaveTarget(vnc, [&](int64_t target) {
    return store::Sealed{box.Seal("", api::targetSecretContext(target)), ""};
  });
  // One line, separated by spaces: cookie, sshd, VNC, quiet sshd. The quiet target comes last
  // although it is saved second; whoever splits this line depends on that order.
  std::cout << "kiv_session=" << token << " " << ssh_id << " " << vnc_id << " " << quiet_id
            << "\n";
  return 0;
}

std::unique_ptr<WSClient> Open(const std::string& address, const std::string& cookie,
                               const std::string& path) {
  // The Origin is the one a page served from address itself would carry.
  return std::make_unique<WSClient>(
      address, path,
      std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie},
                                                       {"Origin", "http://" + address}});
}

// A terminal through kiv, once "connected" came.
std::unique_ptr<WSClient> Terminal(const std::string& address, const std::string& cookie,
                                   const std::string& target) {
  auto ws = Open(address, cookie, "/api/targets/" + target + "/ssh");
  auto connected = ws->Read(std::chrono::seconds(60));
  // The first message decides: it must be text and mention "connected". Otherwise what the server
  // sent becomes the error, or "fermée" when nothing came.
  if (!connected || !connected->text || connected->data.find("connected") == std::string::npos) {
    throw Error("session refusée : " + (connected ? connected->data : std::string("fermée")));
  }
  return ws;
}

// Terminal output through kiv until `marker` shows (it is typed after the
// command, so its echo does not count: it is split by quotes).
void KivUntil(WSClient& ws, const std::string& marker, uint64_t* bytes = nullptr) {
  // The marker may be split between two messages, so the search runs on accumulated output and not
  // on each message: "fin" then "-cat" still matches.
  std::string tail;
  while (auto m = ws.Read(std::chrono::seconds(120))) {
    // Terminal output comes as binary messages; text ones are neither counted nor searched.
    if (m->text) continue;
    if (bytes) *bytes += m->data.size();
    tail += m->data;
    if (tail.find(marker) != std::string::npos) return;
    // Bounds the memory and the cost of each search. The trim follows a failed search, and the 256
    // bytes kept can still hold the start of a marker that the next message completes.
    if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
  }
  throw Error("fin de session avant « " + marker + " »");
}

// "cat FILE" then a marker the shell prints once cat is done.
std::string CatCommand(const std::string& file) { return "cat " + file + "; echo fin''-cat\n"; }

double TerminalRate(const std::function<void(const std::string&, uint64_t*)>& run,
                    const std::string& file) {
  uint64_t bytes = 0;
  // The clock covers the whole of run, and the runs passed here open their session inside it:
  // connection and login weigh on the rate, less so as the file grows.
  auto t0 = Clock::now();
  // The count goes up to the end of the chunk that holds the marker, so the prompt and the echoed
  // command are in it beside the file.
  run(CatCommand(file), &bytes);
  return bytes / kMiB / Seconds(Clock::now() - t0);
}

// An RFB 3.8 viewer asking for raw rectangles, over any byte stream.
class Viewer {
 public:
  using ReadFn = std::function<size_t(char*, size_t)>;
  using WriteFn = std::function<void(const std::string&)>;
  // read may return fewer bytes than asked, and returns 0 at the end of the stream; write has to
  // take the whole message. This lets the same parser run over a plain socket and over kiv's
  // WebSocket.
  Viewer(ReadFn read, WriteFn write) : read_(std::move(read)), write_(std::move(write)) {}

  // Goes through the handshake up to the first screen request. Each read must consume exactly its
  // field, since nothing in the stream marks where the next one starts. Call it once, before
  // Watch, which needs the pixel size and dimensions it sets.
  void Open() {
    std::string version = Take(12);
    write_("RFB 003.008\n");
    uint8_t n = U8();
    std::string types = Take(n);
    // A count of zero means the server refuses and sends a reason in place of the list. Type 1 is
    // None, the one type this viewer can answer.
    if (n == 0 || types.find('\x01') == std::string::npos) throw Error("RFB : pas de sécurité None");
    write_(std::string(1, '\x01'));
    // The security result: zero is success.
    if (U32() != 0) throw Error("RFB : refusé");
    write_(std::string(1, '\x01'));  // shared
    width_ = U16();
    height_ = U16();
    std::string format = Take(16);
    // The first byte of the 16-byte pixel format is the bits per pixel. The rest is dropped: Watch
    // needs the size of the pixels, not their colours.
    bpp_ = static_cast<uint8_t>(format[0]);
    // The desktop's name, preceded by its length; read just to move past it.
    Take(U32());
    // Raw only, every pixel as the server has it.
    write_(std::string("\x02\x00\x00\x01\x00\x00\x00\x00", 8));
    // Not incremental: the server owes the whole screen, whether or not it has changed. Watch
    // reads that first update.
    Request(false);
  }

  // Bytes of framebuffer updates received within d, asking again after each.
  uint64_t Watch(Clock::duration d) {
    // Counts pixel bytes, without message or rectangle headers. The deadline is tested between
    // messages, so an update under way is read to its end and the call can outlast d; callers
    // divide by the time they measure themselves.
    uint64_t bytes = 0;
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      uint8_t type = U8();
      if (type == 0) {
        Take(1);
        uint16_t rects = U16();
        for (int i = 0; i < rects; ++i) {
          // The rectangle's x and y, of no use as nothing is drawn.
          Take(4);
          uint32_t w = U16(), h = U16();
          int32_t enc = static_cast<int32_t>(U32());
          // The length of a rectangle is computed as raw; with another encoding the parser would
          // lose its place in the stream.
          if (enc != 0) throw Error("RFB : encodage inattendu " + std::to_string(enc));
          // A 1920 × 1080 rectangle at 32 bits is 1920 × 1080 × 4 = 8,294,400 bytes. The cast
          // comes first because the product of two 16-bit sides and the pixel size can exceed 32
          // bits.
          bytes += Skip(static_cast<uint64_t>(w) * h * (bpp_ / 8));
        }
        // Sent once the update is read whole, so a single request is pending at a time and the
        // rate includes one round trip per update.
        Request(true);
      } else if (type == 2) {
      } else if (type == 3) {
        // Clipboard text: three bytes of padding, a length, then the text. Type 2, the bell, has
        // no body to skip.
        Take(3);
        Skip(U32());
      } else {
        // The length of an unknown message is unknown too, so there is no way to resume after it.
        throw Error("RFB : message inattendu " + std::to_string(type));
      }
    }
    return bytes;
  }

 private:
  void Request(bool incremental) {
    // Ten bytes in all: type 3, the incremental flag, x and y at 0, then width and height with the
    // high byte first (1920 goes out as 07 80). The braces build the string from a list of
    // characters, so its zero bytes are kept.
    std::string m = {'\x03', static_cast<char>(incremental), 0, 0, 0, 0};
    m += static_cast<char>(width_ >> 8);
    m += static_cast<char>(width_);
    m += static_cast<char>(height_ >> 8);
    m += static_cast<char>(height_);
    write_(m);
  }
  // Returns once at least n unread bytes follow pos_. Consumed bytes are erased before more are
  // appended, so the buffer does not grow with the length of the stream. A read may bring more
  // than n; the surplus waits for the next call.
  void Fill(size_t n) {
    while (buf_.size() - pos_ < n) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char tmp[65536];
      size_t got = read_(tmp, sizeof tmp);
      if (got == 0) throw Error("RFB : fin du flux");
      buf_.append(tmp, got);
    }
  }
  std::string Take(size_t n) {
    Fill(n);
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Drops n bytes piece by piece as they arrive, where Take would first gather them all: a
  // full-screen rectangle does not have to fit in buf_. Returns n so that Watch can add it up.
  uint64_t Skip(uint64_t n) {
    uint64_t left = n;
    while (left > 0) {
      if (pos_ == buf_.size()) Fill(1);
      uint64_t k = std::min<uint64_t>(left, buf_.size() - pos_);
      pos_ += k;
      left -= k;
    }
    return n;
  }
  uint8_t U8() { return static_cast<uint8_t>(Take(1)[0]); }
  uint16_t U16() {
    std::string b = Take(2);
    // The high byte comes first: 07 80 gives 1920. Each char goes through uint8_t because a signed
    // one of 0x80 or more would spread its sign over the high bits.
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
  }
  uint32_t U32() {
    std::string b = Take(4);
    uint32_t v = 0;
    for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
    return v;
  }

  ReadFn read_;
  WriteFn write_;
  // Bytes before pos_ are consumed, those from pos_ on are unread; pos_ stays at or below the size
  // of buf_.
  std::string buf_;
  size_t pos_ = 0;
  uint16_t width_ = 0, height_ = 0;
  uint8_t bpp_ = 32;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw Error("connexion à 127.0.0.1:" + std::to_string(port) + " : " + std::strerror(errno));
  }
  // Without this, Nagle's algorithm could hold back a small write while an earlier one awaits its
  // acknowledgement, and that wait would show in the latencies.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
// that is thrown here, instead of a SIGPIPE that ends the process.
void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw Error("envoi : " + std::string(std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
}

int Forward(int target) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still zero, so the kernel picks a free one; getsockname then writes it back
  // into a for the line printed below.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw Error("écoute du relais : " + std::string(std::strerror(errno)));
  }
  std::printf("%d\n", ntohs(a.sin_port));
  // On a pipe stdout is buffered, and the loop below does not return: without the flush the reader
  // would wait for the port indefinitely.
  std::fflush(stdout);
  auto copy = [](int from, int to) {
    char buf[65536];
    ssize_t n;
    while ((n = recv(from, buf, sizeof buf, 0)) > 0) {
      if (send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    // Passes on the end of this direction alone; the other thread can still carry what remains the
    // other way.
    shutdown(to, SHUT_WR);
  };
  for (;;) {
    int client = accept(lfd, nullptr, nullptr);
    if (client < 0) continue;
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int server = Connect(target);
    // The copier captures nothing and takes the descriptors by value, so the detached threads do
    // not refer to this loop's variables.
    std::thread(copy, client, server).detach();
    std::thread(copy, server, client).detach();
  }
}

double DesktopDirect(Clock::duration d) {
  int fd = Connect(std::stoi(Env("KIV_TEST_VNC_NOAUTH_PORT")));
  // A failed recv gives -1, which would become a huge size_t; clamped to 0, it reads as the end of
  // the stream and Viewer throws.
  Viewer v([fd](char* b, size_t n) { return static_cast<size_t>(std::max<ssize_t>(0, recv(fd, b, n, 0))); },
           [fd](const std::string& m) { SendAll(fd, m); });
  v.Open();
  // Taken after Open: the handshake stays out of the rate, while the first full screen it asked
  // for counts.
  auto t0 = Clock::now();
  uint64_t bytes = v.Watch(d);
  double rate = bytes / kMiB / Seconds(Clock::now() - t0);
  close(fd);
  return rate;
}

double DesktopKiv(const std::string& address, const std::string& cookie,
                  const std::string& target, Clock::duration d) {
  auto ws = Open(address, cookie, "/api/targets/" + target + "/vnc");
  std::string pending;
  Viewer v(
      [&](char* b, size_t n) -> size_t {
        // Messages and the viewer's reads do not line up. What a read leaves over stays in
        // pending: a message of 100,000 bytes gives 65,536 to a first read of that size, and
        // 34,464 to the next.
        while (pending.empty()) {
          auto m = ws->Read(std::chrono::seconds(30));
          if (!m) return 0;
          pending = std::move(m->data);
        }
        size_t k = std::min(n, pending.size());
        std::memcpy(b, pending.data(), k);
        pending.erase(0, k);
        return k;
      },
      [&](const std::string& m) { ws->Send(false, m); });
  v.Open();
  auto t0 = Clock::now();
  uint64_t bytes = v.Watch(d);
  double rate = bytes / kMiB / Seconds(Clock::now() - t0);
  ws->Cut();
  return rate;
}

int Throughput(const std::string& plain, const std::string& recorded, const std::string& cookie,
               const std::string& ssh, const std::string& vnc, const std::string& file,
               int seconds) {
  auto direct = [](const std::string& cmd, uint64_t* bytes) {
    DirectShell sh;
    sh.Send(cmd);
    sh.Until("fin-cat", bytes);
  };
  auto through = [&](const std::string& address) {
    // address is copied because the returned function outlives this call's parameter. The other
    // captures belong to Throughput, which is still running when the function is used.
    return [&, address](const std::string& cmd, uint64_t* bytes) {
      auto ws = Terminal(address, cookie, ssh);
      ws->Send(false, cmd);
      KivUntil(*ws, "fin-cat", bytes);
      ws->Close();
    };
  };
  // Warm-up, then rotating rounds.
  TerminalRate(direct, file);
  TerminalRate(through(plain), file);
  TerminalRate(through(recorded), file);
  std::string load = LoadAverage();
  // The order of the list fixes the indexes used below: t[0] direct, t[1] plain, t[2] recorded.
  // The desktop rounds follow the same order in v.
  auto t = Rounds(kRounds, {[&] { return TerminalRate(direct, file); },
                            [&] { return TerminalRate(through(plain), file); },
                            [&] { return TerminalRate(through(recorded), file); }});
  std::printf("terminal (cat de texte base64) : direct %.1f Mio/s, kiv %.1f Mio/s, kiv enregistré "
              "%.1f Mio/s\n", Median(t[0]), Median(t[1]), Median(t[2]));
  std::printf("  enregistré / non enregistré : %.2f (objectif ≥ 0,80) ; non enregistré / direct : "
              "%.2f\n", MedianRatio(t[2], t[1]), MedianRatio(t[1], t[0]));

  // The screen has no end, so these rounds fix the time and count the bytes, where the terminal
  // rounds fix the file and take the time.
  auto span = std::chrono::seconds(seconds);
  auto v = Rounds(kRounds, {[&] { return DesktopDirect(span); },
                            [&] { return DesktopKiv(plain, cookie, vnc, span); },
                            [&] { return DesktopKiv(recorded, cookie, vnc, span); }});
  std::printf("bureau (écran de bruit, rectangles bruts) : direct %.1f Mio/s, kiv %.1f Mio/s, "
              "kiv enregistré %.1f Mio/s\n", Median(v[0]), Median(v[1]), Median(v[2]));
  std::printf("  enregistré / non enregistré : %.2f (objectif ≥ 0,80) ; non enregistré / direct : "
              "%.2f\n", MedianRatio(v[2], v[1]), MedianRatio(v[1], v[0]));
  std::printf("  (médianes de %d tours tournants ; charge de la machine %s avant, %s après)\n", kRounds,
              load.c_str(), LoadAverage().c_str());
  return 0;
}

// Round-trip times in milliseconds, in order of measurement until At sorts them in place.
struct Latencies {
  std::vector<double> ms;
  double At(double q) {
    std::sort(ms.begin(), ms.end());
    // With 2000 samples, 0.99 picks index 1980, which leaves 19 slower ones above it; 0.5 picks
    // index 1000. The min keeps a q of 1 on the last sample. There must be at least one sample.
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  }
};

constexpr int kEchoes = 2000;
// Raw mode hands each byte to cat without waiting for a newline, and -echo silences the terminal,
// so the byte that comes back is cat's. The quotes keep the typed line from matching the marker:
// the shell prints them joined, as "prêt-echo".
const std::string kRawCat = "stty raw -echo; echo prêt''-echo; cat\n";

// Opens a session of its own on port, which is the quiet sshd or the copying relay in front of it;
// the same client code on both makes the two comparable.
Latencies EchoDirect(int port) {
  DirectShell sh(port);
  sh.Send(kRawCat);
  sh.Until("prêt-echo");
  Latencies l;
  char buf[256];
  for (int i = 0; i < kEchoes; ++i) {
    // Neighbouring keystrokes use different letters, so a leftover of the previous one is not
    // taken for the echo of this one.
    char c = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    ssh_channel_write(sh.ch, &c, 1);
    for (bool seen = false; !seen;) {
      int n = ssh_channel_read(sh.ch, buf, sizeof buf, 0);
      if (n <= 0) throw Error("écho direct interrompu");
      seen = std::memchr(buf, c, static_cast<size_t>(n)) != nullptr;
    }
    l.ms.push_back(Seconds(Clock::now() - t0) * 1000);
    // Outside the timed part: spaces the keystrokes without adding to the sample.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return l;
}

// ws must already be running kRawCat with its output read up to the marker. The session is left
// open, so one terminal serves the warm-up, idle and loaded series.
Latencies EchoKiv(WSClient& ws) {
  Latencies l;
  for (int i = 0; i < kEchoes; ++i) {
    char c = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    ws.Send(false, std::string(1, c));
    for (bool seen = false; !seen;) {
      auto m = ws.Read(std::chrono::seconds(10));
      if (!m) throw Error("écho par kiv interrompu");
      // A text message is not an echo, even when it contains the letter.
      seen = !m->text && m->data.find(c) != std::string::npos;
    }
    l.ms.push_back(Seconds(Clock::now() - t0) * 1000);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return l;
}

// GET /healthz on one kept-alive connection.
Latencies Health(const std::string& address, int count) {
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = Connect(port);
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  Latencies l;
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    SendAll(fd, req);
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) throw Error("GET /healthz interrompu");
      got.append(buf, static_cast<size_t>(n));
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + len) break;
      }
    }
    l.ms.push_back(Seconds(Clock::now() - t0) * 1000);
    // Not timed; 1000 requests therefore spread over at least two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(fd);
  return l;
}

// Pins the calling thread to cpus.
void Pin(const cpu_set_t& cpus) {
  // The call returns its error number, hence the test against zero. A thread created afterwards
  // inherits the mask of the one that creates it.
  if (pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) != 0) {
    throw Error("affinité refusée");
  }
}

int Echo(const std::string& address, const std::string& cookie, const std::string& ssh,
         const std::string& quiet, const std::string& file, int neighbours) {
  cpu_set_t mine, first, rest;
  CPU_ZERO(&first);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 2) {
    throw Error("il faut au moins 2 processeurs au banc");
  }
  // Splits the allowed processors in two: from 2, 3 and 6, first gets 2 and rest gets 3 and 6. The
  // check for two processors above guarantees that rest is not empty.
  rest = mine;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &first);
      CPU_CLR(c, &rest);
      break;
    }
  }
  Pin(first);
  const int quiet_port = std::stoi(Env("KIV_BENCH_QUIET_SSHD_PORT"));
  auto ws = Terminal(address, cookie, quiet);
  ws->Send(false, kRawCat);
  KivUntil(*ws, "prêt-echo");
  EchoDirect(quiet_port);  // warm-up
  EchoKiv(*ws);
  Latencies direct = EchoDirect(quiet_port);
  Latencies idle = EchoKiv(*ws);
  // The same sshd as direct, one hop further: the difference is the cost of the extra hop alone, a
  // yardstick for what kiv adds.
  Latencies copied = EchoDirect(std::stoi(Env("KIV_BENCH_FORWARD_PORT")));
  Latencies health_idle = Health(address, 1000);
  double d99 = direct.At(0.99), k99 = idle.At(0.99);
  std::printf("écho : direct p50 %.3f ms p99 %.3f ms ; par kiv p50 %.3f ms p99 %.3f ms ; "
              "ajouté au p99 %.3f ms (objectif ≤ 0,1 ms)\n",
              direct.At(0.5), d99, idle.At(0.5), k99, k99 - d99);
  std::printf("  par un relais qui ne fait que copier, sur les cœurs de kiv : p50 %.3f ms p99 %.3f ms "
              "; ajouté au p99 %.3f ms\n", copied.At(0.5), copied.At(0.99), copied.At(0.99) - d99);

  // Neighbours printing flat out, each drained by a thread of its own.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> printed{0};
  std::vector<std::unique_ptr<WSClient>> loud;
  for (int i = 0; i < neighbours; ++i) {
    loud.push_back(Terminal(address, cookie, ssh));
    loud.back()->Send(false, "while :; do cat " + file + "; done\n");
  }
  std::vector<std::thread> drains;
  for (auto& n : loud) {
    // w copies the plain pointer because n is the loop's variable; loud keeps ownership, and must
    // neither lose its clients nor go away before the threads are joined.
    drains.emplace_back([&stop, &printed, &rest, w = n.get()] {
      // The thread starts with the mask of its creator, the measuring processor; left there, it
      // would compete with the echo being timed.
      Pin(rest);
      while (!stop) {
        auto m = w->Read(std::chrono::seconds(30));
        if (!m) break;
        printed += m->data.size();
      }
    });
  }
  // Lets the neighbours get going before the count and the clock start.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // What was printed earlier is subtracted, so the rate covers the three loaded series and nothing
  // before them.
  uint64_t before = printed;
  auto t0 = Clock::now();
  Latencies busy = EchoKiv(*ws);
  // The direct echo under the same load shows how much of the slowdown comes from the machine and
  // not from kiv.
  Latencies busy_direct = EchoDirect(quiet_port);
  Latencies health_busy = Health(address, 1000);
  double rate = (printed - before) / kMiB / Seconds(Clock::now() - t0);
  // Set before the joins, so that a drain still receiving output leaves after its current message.
  // The joins must precede the return: the threads use locals of this function.
  stop = true;
  for (auto& n : loud) n->Cut();
  for (auto& t : drains) t.join();
  std::printf("avec %d voisins enregistrés qui affichent sans arrêt (%.0f Mio/s en tout) :\n",
              neighbours, rate);
  std::printf("  écho p99 %.3f ms contre %.3f ms au repos : rapport %.2f (objectif ≤ 1,5)\n",
              busy.At(0.99), k99, busy.At(0.99) / k99);
  std::printf("  écho direct p99 %.3f ms contre %.3f ms au repos\n", busy_direct.At(0.99), d99);
  std::printf("  GET /healthz p99 %.3f ms contre %.3f ms au repos : rapport %.2f\n",
              health_busy.At(0.99), health_idle.At(0.99),
              health_busy.At(0.99) / health_idle.At(0.99));
  ws->Close();
  return 0;
}

long Status(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match. On "VmRSS:   12345 kB", stol skips the blanks and
    // stops at the unit, giving 12345.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  throw Error(key + " illisible pour le processus " + std::to_string(pid));
}

// /proc lists one entry per open descriptor; the iterator throws if the process is gone or may not
// be inspected.
size_t OpenFiles(int pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

int Idle(int pid, const std::string& address, const std::string& cookie, const std::string& ssh,
         int sessions) {
  // A first session brings the pools and libraries up.
  Terminal(address, cookie, ssh)->Close();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The baseline is read after that first session, so one-time costs are not spread over the
  // terminals.
  long rss0 = Status(pid, "VmRSS"), threads0 = Status(pid, "Threads");
  size_t fds0 = OpenFiles(pid);

  // Opened 16 at a time: a user may have that many dials in progress.
  std::vector<std::unique_ptr<WSClient>> open(static_cast<size_t>(sessions));
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex mu;
  std::vector<std::thread> openers;
  // Written by the watch thread alone and read after its join, so it needs no lock. A peak shorter
  // than the 100 ms between two samples can be missed.
  long peak_threads = threads0;
  std::atomic<bool> opening{true};
  std::thread watch([&] {
    while (opening) {
      peak_threads = std::max(peak_threads, Status(pid, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int t = 0; t < 16; ++t) {
    openers.emplace_back([&] {
      // next++ gives each index to one thread, which fills its own slot of a vector that is
      // already at full size: the slots need no lock. After a failure, no thread starts another
      // session.
      for (int i; !failed && (i = next++) < sessions;) {
        try {
          open[static_cast<size_t>(i)] = Terminal(address, cookie, ssh);
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          failed = true;
          failure = "session " + std::to_string(i) + " : " + e.what();
        }
      }
    });
  }
  // All threads are joined before the throw below: destroying one that is still joinable would end
  // the process.
  for (auto& t : openers) t.join();
  opening = false;
  watch.join();
  if (failed) throw Error(failure);
  // Let each shell's prompt arrive, the pools' idle threads end and the
  // recordings flush at least once.
  std::this_thread::sleep_for(std::chrono::seconds(40));
  long rss1 = Status(pid, "VmRSS"), threads1 = Status(pid, "Threads");
  size_t fds1 = OpenFiles(pid);
  std::printf("%d terminaux enregistrés au repos, tous ouverts :\n", sessions);
  std::printf("  fils : %ld sans session, %ld avec (au plus %ld pendant les ouvertures)\n", threads0,
              threads1, peak_threads);
  // VmRSS is in KiB: 100 sessions that add 20,000 give 200 per terminal. sessions has to be
  // positive.
  std::printf("  mémoire : %.0f Kio par terminal (objectif ≤ 256) ; descripteurs : %.1f par "
              "terminal\n", static_cast<double>(rss1 - rss0) / sessions,
              static_cast<double>(fds1 - fds0) / sessions);
  for (auto& ws : open) ws->Cut();
  open.clear();
  // Leaves the server time to release the sessions before its memory is read again.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("  après leur fermeture : %ld Kio de plus qu'avant\n", Status(pid, "VmRSS") - rss0);
  return 0;
}

}  // namespace

// Argument counts include the command's name. Exit codes: 0 on success, 1 when a command throws,
// which includes a number that does not parse, and 2 when no command matches.
int main(int argc, char** argv) {
  try {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 1 && a[0] == "setup") return Setup();
    if (a.size() == 2 && a[0] == "forward") return Forward(std::stoi(a[1]));
    if (a.size() == 8 && a[0] == "throughput") {
      return Throughput(a[1], a[2], a[3], a[4], a[5], a[6], std::stoi(a[7]));
    }
    if (a.size() == 7 && a[0] == "echo") {
      return Echo(a[1], a[2], a[3], a[4], a[5], std::stoi(a[6]));
    }
    if (a.size() == 6 && a[0] == "idle") return Idle(std::stoi(a[1]), a[2], a[3], a[4], std::stoi(a[5]));
    std::fprintf(stderr,
                 "usage : kiv_relay_bench setup | throughput SIMPLE ENREGISTRÉ COOKIE SSH VNC "
                 "FICHIER SECONDES | echo ADRESSE COOKIE SSH CALME FICHIER VOISINS | forward PORT "
                 "| idle PID ADRESSE COOKIE SSH SESSIONS\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erreur : %s\n", e.what());
    return 1;
  }
}
