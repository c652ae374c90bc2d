// Searches of terminal recordings through kiv serve against `zcat | grep -ci`
// over the same casts, run by bench/search:
//   kiv_search_bench setup DATA_DIR CASTS_DIR COUNT MB
//       COUNT terminal recordings of about MB MB of cast each, written by the
//       recording writer under DATA_DIR/recordings for access sessions of the
//       database of KIV_DATABASE_URL (sealed with KIV_MASTER_KEY), and their
//       casts read back and gzipped as CASTS_DIR/<id>.cast.gz. The word
//       kAbsent never occurs; kPlanted is printed in all but two of them,
//       plain, in capitals, in colour, cut by an escape sequence (within one
//       output event and across two) and overwritten after a carriage return.
//       Prints the administrator's cookie, then the session ids.
//   kiv_search_bench run ADDRESS COOKIE CASTS_DIR ROUNDS ID...
//       in ROUNDS rotating rounds: the search across recordings for each word
//       against `zcat CASTS_DIR/*.cast.gz | grep -ci WORD`, and the search in
//       the largest recording against `zcat` of its cast `| grep -ci WORD`;
//       the medians of the ratios, the machine's load beside them.
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/errors.h"
#include "internal/base/harness.h"
#include "internal/http/testing.h"
#include "internal/recording/recording.h"
#include "internal/secure/secure.h"
#include "internal/store/store.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
using harness::Env;

constexpr std::string_view kAbsent = "zorglub";
constexpr std::string_view kPlanted = "quetzal";
// Recordings without the planted word.
constexpr int kWithout = 2;

const std::array<std::string_view, 48> kWords = {
    "service",  "démarré",  "requête", "réponse", "erreur",   "avertissement", "connexion",
    "fichier",  "dossier",  "mémoire", "disque",  "utilisateur", "session",   "terminal",
    "paquet",   "version",  "mise",    "à",       "jour",     "installé",      "the",
    "kernel",   "module",   "loaded",  "network", "interface", "address",      "timeout",
    "retry",    "failed",   "success", "bytes",   "received", "sent",          "cache",
    "hit",      "miss",     "thread",  "worker",  "queue",    "été",           "où",
    "Paris",    "Lyon",     "backup",  "archive", "compress", "restore"};

// Terminal output as a busy shell session prints it: prompts and commands,
// log lines, coloured listings, progress lines redrawn after carriage returns.
class Screen {
 public:
  explicit Screen(uint64_t seed) : rng_(seed) {}

  std::string Next() {
    switch (Pick(10)) {
      case 0:
        return "\x1b[01;32mkivtest@hote\x1b[00m:\x1b[01;34m~/src\x1b[00m$ " + Sentence(3) + "\r\n";
      case 1: {
        std::string out;
        for (int i = 0; i < 6; ++i) {
          out += "\x1b[01;34m" + std::string(Word()) + "\x1b[0m  " + std::string(Word()) + ".log  ";
        }
        return out + "\r\n";
      }
      case 2: {
        std::string out;
        for (int p = 0; p <= 100; p += 20) out += "copie " + std::to_string(p) + " %\r";
        return out + "\n";
      }
      default: {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2025-03-%02d %02d:%02d:%02d.%03d ", 1 + Pick(28), Pick(24),
                      Pick(60), Pick(60), Pick(1000));
        return stamp + std::string(Pick(5) == 0 ? "\x1b[33mWARN\x1b[0m " : "INFO ") + "worker[" +
               std::to_string(1000 + Pick(9000)) + "]: " + Sentence(6 + Pick(12)) + "\r\n";
      }
    }
  }

  // The planted word in one of its forms; some come in two output events.
  std::vector<std::string> Planted() {
    std::string w(kPlanted), upper = w;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    switch (Pick(6)) {
      case 0: return {"trouvé " + w + " ici\r\n"};
      case 1: return {"ALERTE " + upper + " !\r\n"};
      case 2: return {"\x1b[1;31m" + w + "\x1b[0m en couleur\r\n"};
      case 3: return {w.substr(0, 3) + "\x1b[1m" + w.substr(3) + "\x1b[0m coupé\r\n"};
      case 4: return {"au bord " + w.substr(0, 4) + "\x1b[", "0m" + w.substr(4) + "\r\n"};
      default: return {"xxxxxxxxxxxxxxxxxxxx\r" + w + "\r\n"};
    }
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  std::string_view Word() { return kWords[Pick(kWords.size())]; }
  std::string Sentence(int n) {
    std::string out(Word());
    for (int i = 1; i < n; ++i) {
      out += ' ';
      out += Word();
    }
    return out;
  }

  std::mt19937_64 rng_;
};

// Writes a recording of about bytes of cast; with planted, the planted word
// appears a few times.
void Record(const std::string& path, int64_t id, const secure::Box& box, size_t bytes, bool planted,
            uint64_t seed) {
  recording::Header header;
  header.Width = 120;
  header.Height = 40;
  header.Title = "bench@sshd";
  header.Env = {{"TERM", "xterm-256color"}};
  recording::Writer w = recording::Create(path, id, box, false, header);
  Screen screen(seed);
  std::string pending;
  size_t written = 0;
  // Output comes as a terminal's reads deliver it: pieces of up to 4 KiB cut
  // anywhere, in an escape sequence or a character too.
  auto output = [&](std::string_view piece) {
    w.Output(piece);
    // Each event costs its time, code and escapes besides the text.
    written += piece.size() + 16;
    for (char c : piece) written += static_cast<unsigned char>(c) < 0x20 ? 5 : 0;
    while (w.Full()) w.Compress();
  };
  int next_plant = 1000;
  for (int n = 0; written < bytes; ++n) {
    if (planted && n == next_plant) {
      if (!pending.empty()) output(pending);
      pending.clear();
      for (const std::string& piece : screen.Planted()) output(piece);
      next_plant += 20000 + screen.Pick(40000);
      continue;
    }
    pending += screen.Next();
    size_t cut = 64 + static_cast<size_t>(screen.Pick(4096));
    if (pending.size() >= cut) {
      output(std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
  }
  output(pending);
  w.Marker("fin de session");
  recording::CloseResult closed = w.Close();
  if (closed.error) std::rethrow_exception(closed.error);
}

// The cast of a recording, gzipped as gzip does by default.
void ExportCast(const std::string& path, int64_t id, const secure::Box& box, const std::string& out) {
  recording::Reader reader = recording::Reader::Open(path, id, box);
  gzFile gz = gzopen(out.c_str(), "wb6");
  if (gz == nullptr) throw Error("écriture de " + out);
  std::vector<char> buf(1 << 20);
  while (size_t n = reader.Read(buf)) gzwrite(gz, buf.data(), static_cast<unsigned>(n));
  if (gzclose(gz) != Z_OK) throw Error("écriture de " + out);
}

int Setup(const std::string& data_dir, const std::string& casts_dir, int count, int mb) {
  store::Store st = store::Open(Env("KIV_DATABASE_URL"));
  secure::Box box(Base64Decode(Env("KIV_MASTER_KEY"), Base64::Std).value());
  int64_t admin = st.CreateUser("bench", "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$a2V5", true);
  std::string token = "bench-recherche-" + std::to_string(getpid());
  st.CreateSession(auth::HashToken(token), admin, auth::kStageFull,
                   std::chrono::system_clock::now() + std::chrono::hours(12), "127.0.0.1", "bench");
  store::Target t;
  t.Name = "serveur-enregistré";
  t.Protocol = "ssh";
  t.Host = "127.0.0.1";
  t.Port = 22;
  t.Username = "kivtest";
  t.AuthMethod = "password";
  st.SaveTarget(t);
  std::filesystem::create_directories(casts_dir);
  std::cout << "kiv_session=" << token << "\n";
  for (int i = 0; i < count; ++i) {
    int64_t id = st.StartAccessSession(admin, "bench", t, "127.0.0.1");
    std::string path = recording::Path(data_dir + "/recordings", id, std::chrono::system_clock::now());
    Record(path, id, box, size_t(mb) << 20, i >= kWithout, 1000 + i);
    st.SetRecording(id, path, static_cast<int64_t>(std::filesystem::file_size(path)));
    st.EndAccessSession(id, "fin de session", 0, 0, std::nullopt);
    ExportCast(path, id, box, casts_dir + "/" + std::to_string(id) + ".cast.gz");
    std::cout << id << "\n";
  }
  return 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Timed(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return Seconds(Clock::now() - t0);
}

// The time of a shell pipeline; its output is dropped.
double Shell(const std::string& command) {
  return Timed([&] {
    if (std::system((command + " >/dev/null").c_str()) == -1) throw Error("commande : " + command);
  });
}

http::testing::Reply Get(const std::string& address, const std::string& cookie, const std::string& target) {
  http::testing::Call call;
  call.target = target;
  call.headers = {{"Cookie", cookie}};
  http::testing::Reply r = http::testing::Do(address, call);
  if (r.status != 200) throw Error(target + " : " + std::to_string(r.status) + " " + r.body);
  return r;
}

int Run(const std::string& address, const std::string& cookie, const std::string& casts,
        int rounds, const std::vector<int64_t>& ids) {
  // The largest recording is the one searched alone.
  int64_t one = ids.front();
  for (int64_t id : ids) {
    if (std::filesystem::file_size(casts + "/" + std::to_string(id) + ".cast.gz") >
        std::filesystem::file_size(casts + "/" + std::to_string(one) + ".cast.gz")) {
      one = id;
    }
  }
  std::string one_cast = casts + "/" + std::to_string(one) + ".cast.gz";
  struct Case {
    std::string name, target, command;
  };
  std::vector<Case> cases;
  for (std::string_view word : {kAbsent, kPlanted}) {
    std::string w(word);
    cases.push_back({"toutes les sessions, « " + w + " »",
                     "/api/admin/recordings/search?q=" + w + "&days=1",
                     "zcat " + casts + "/*.cast.gz | grep -ci " + w});
    cases.push_back({"une session, « " + w + " »",
                     "/api/admin/recordings/" + std::to_string(one) + "/search?q=" + w,
                     "zcat " + one_cast + " | grep -ci " + w});
  }

  // Warm-up: the files in the page cache on both sides.
  uint64_t cast_bytes = 0;
  for (int64_t id : ids) {
    cast_bytes += Get(address, cookie, "/api/admin/recordings/" + std::to_string(id) + "/cast").body.size();
  }
  for (const Case& c : cases) {
    Get(address, cookie, c.target);
    Shell(c.command);
  }
  http::testing::Reply found = Get(address, cookie, cases[2].target);
  size_t hits = 0;
  for (const auto& row : found.JSON()) hits += row["total"].get<size_t>();
  std::printf("%zu enregistrements, %.1f Mo de casts ; « %s » trouvé %zu fois dans %zu sessions\n",
              ids.size(), cast_bytes / 1e6, std::string(kPlanted).c_str(), hits, found.JSON().size());

  std::string load = bench::LoadAverage();
  for (const Case& c : cases) {
    auto figures = bench::Rounds(rounds, {[&] { return Timed([&] { Get(address, cookie, c.target); }); },
                                          [&] { return Shell(c.command); }});
    std::printf("%s : kiv %.3f s, zcat | grep -ci %.3f s, rapport %.2f\n", c.name.c_str(),
                bench::Median(figures[0]), bench::Median(figures[1]),
                bench::MedianRatio(figures[0], figures[1]));
  }
  std::printf("(médianes de %d tours alternés ; charge de la machine %s avant, %s après)\n", rounds,
              load.c_str(), bench::LoadAverage().c_str());
  std::printf("objectifs : toutes les sessions ≤ 1,0 ; une session ≤ 1,5\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 5 && a[0] == "setup") return Setup(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]));
    if (a.size() >= 6 && a[0] == "run") {
      std::vector<int64_t> ids;
      for (size_t i = 5; i < a.size(); ++i) ids.push_back(std::stoll(a[i]));
      return Run(a[1], a[2], a[3], std::stoi(a[4]), ids);
    }
  } catch (const std::exception& e) {
    std::cerr << "erreur : " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage : kiv_search_bench setup DATA_DIR CASTS_DIR COUNT MB | run ADDRESS COOKIE "
               "CASTS_DIR ROUNDS ID...\n";
  return 2;
}
