// Desktop sessions through kiv-rdp, run as the server runs it, with the test
// playing the server's RFB viewer, against the test peers of
// scripts/peers/rdp: xrdp (TLS) in front of an Xvnc and FreeRDP's shadow
// server (NLA) on an Xvfb. What reaches the target is read on its X display
// (xwd, xev, a file written by a program there) and in xrdp's mount of the
// redirected drive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "bridge/tests/spawn.h"

namespace {

using namespace kiv_rdp_test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p != nullptr) pclose(p);
  return out;
}

std::string fingerprint(const std::string& pem) {
  std::string line = capture("openssl x509 -noout -fingerprint -sha256 -in " + pem);
  return line.substr(line.find('=') + 1, 95);
}

// A program started on the target's X display for the length of a test.
class XProgram {
 public:
  XProgram(const std::string& display, std::vector<std::string> args, const std::string& out = "") {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "DISPLAY=:" + display,
                                         "HOME=" + fs::temp_directory_path().string(),
                                         "LC_ALL=C.UTF-8"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, pointers(args).data(),
                           pointers(environment).data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~XProgram() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Waits until check() holds, for at most limit.
template <class F>
bool eventually(F check, Clock::duration limit = 15s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (check()) return true;
  }
  return check();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The clipboard of an X display, read and set with xclip.
std::string xclip_out(const std::string& display) {
  return capture("DISPLAY=:" + display + " timeout 10 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null");
}
void xclip_in(const std::string& display, const std::string& text, const fs::path& dir) {
  fs::path file = dir / "clip.txt";
  std::ofstream(file, std::ios::binary) << text;
  // xclip stays behind as the selection's owner: it must not hold our pipes.
  std::string command = "DISPLAY=:" + display + " xclip -i -selection clipboard < " +
                        file.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// The root window of an X display as R, G, B bytes, from xwd's dump
// (32 bits per pixel, TrueColor).
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Screenshot xwd_root(const std::string& display) {
  std::string d = capture("DISPLAY=:" + display + " xwd -root -silent");
  auto u32 = [&](size_t field) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data()) + field * 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  Screenshot s;
  if (d.size() < 100) return s;
  const uint32_t header = u32(0), width = u32(4), height = u32(5), byte_order = u32(7);
  const uint32_t bpp = u32(11), line = u32(12), ncolors = u32(19);
  EXPECT_EQ(bpp, 32u);
  const size_t start = header + size_t{ncolors} * 12;
  if (d.size() < start + size_t{line} * height) return s;
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(d.data()) + start + size_t{y} * line + x * 4;
      uint32_t v = byte_order == 0 ? (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])
                                   : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
      s.rgb.insert(s.rgb.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                 static_cast<uint8_t>(v)});
    }
  }
  return s;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// kiv-rdp as the server runs it, and the test as its RFB viewer (Raw
// rectangles, the pixel format the bridge offers).
class Bridge {
 public:
  explicit Bridge(const std::string& params, bool debug = false) {
    Child child = spawn_kiv_rdp({"bridge"}, debug);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    err_reader_ = std::thread([this, fd = child.err] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
    send(params);
  }
  ~Bridge() {
    close_input();
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    err_reader_.join();
  }

  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // The RFB opening; false when the bridge does not get that far. With
  // ext_clipboard the viewer offers the extended clipboard.
  bool open(bool ext_clipboard = false) {
    std::string version = receive(12);
    if (version != "RFB 003.008\n") return false;
    send("RFB 003.008\n");
    if (receive(2) != std::string("\x01\x01", 2)) return false;
    send(std::string(1, '\x01'));
    if (receive(4) != std::string(4, '\0')) return false;
    send(std::string(1, '\x01'));
    std::string init = receive(24);
    if (init.size() < 24) return false;
    width_ = u16(init, 0);
    height_ = u16(init, 2);
    name_ = receive(u32(init, 20));
    fb_.assign(size_t(width_) * height_ * 4, 0);
    // Raw rectangles and ExtendedDesktopSize.
    std::string encodings("\x02\0\0\x02\0\0\0\0\xff\xff\xfe\xcc", 12);
    if (ext_clipboard) {
      encodings[3] = 3;
      put32(encodings, 0xC0A1E5CE);
    }
    send(encodings);
    return true;
  }

  void request(bool incremental) {
    std::string m("\x03", 1);
    m += static_cast<char>(incremental);
    put16(m, 0);
    put16(m, 0);
    put16(m, static_cast<uint16_t>(width_));
    put16(m, static_cast<uint16_t>(height_));
    send(m);
  }

  // Reads one FramebufferUpdate (skipping other server messages); the pixel
  // rectangles are applied to the local copy and returned. A desktop-size
  // report is kept in last_size().
  std::optional<std::vector<Rect>> update() {
    for (;;) {
      std::string type = receive(1);
      if (type.empty()) return std::nullopt;
      if (type[0] == 3) {  // ServerCutText, kept for cut_text()
        std::string h = receive(7);
        uint32_t length = u32(h, 3);
        const bool extended = static_cast<int32_t>(length) < 0;
        std::string payload = receive(extended ? 0u - length : length);
        cut_texts_.push_back({extended, payload});
        return std::vector<Rect>{};
      }
      std::string h = receive(3);
      std::vector<Rect> rects;
      for (int i = 0, n = u16(h, 1); i < n; ++i) {
        std::string r = receive(12);
        if (r.size() < 12) return std::nullopt;
        Rect rect{u16(r, 0), u16(r, 2), u16(r, 4), u16(r, 6)};
        auto encoding = static_cast<int32_t>(u32(r, 8));
        if (encoding == -308) {
          receive(4 + 16);
          size_report_ = {rect.x, rect.y, rect.w, rect.h};
          width_ = rect.w;
          height_ = rect.h;
          fb_.assign(size_t(width_) * height_ * 4, 0);
          continue;
        }
        std::string pixels = receive(size_t(rect.w) * rect.h * 4);
        for (int row = 0; row < rect.h; ++row) {
          std::copy_n(pixels.data() + size_t(row) * rect.w * 4, size_t(rect.w) * 4,
                      fb_.begin() + (size_t(rect.y + row) * width_ + rect.x) * 4);
        }
        rects.push_back(rect);
      }
      return rects;
    }
  }

  // Incremental updates until the target has shown nothing new for a while.
  std::vector<Rect> settle() {
    std::vector<Rect> all;
    for (;;) {
      request(true);
      if (!readable(1500ms)) return all;
      auto rects = update();
      if (!rects) return all;
      all.insert(all.end(), rects->begin(), rects->end());
    }
  }

  void key(uint32_t keysym, bool down) {
    std::string m("\x04", 1);
    m += static_cast<char>(down);
    m += std::string(2, '\0');
    put32(m, keysym);
    send(m);
  }
  void tap(uint32_t keysym) {
    key(keysym, true);
    key(keysym, false);
  }
  void pointer(int x, int y, uint8_t mask) {
    std::string m("\x05", 1);
    m += static_cast<char>(mask);
    put16(m, static_cast<uint16_t>(x));
    put16(m, static_cast<uint16_t>(y));
    send(m);
  }
  void desktop_size(int w, int h) {
    std::string m("\xfb\0", 2);
    put16(m, static_cast<uint16_t>(w));
    put16(m, static_cast<uint16_t>(h));
    m += std::string("\x01\0", 2);
    m += std::string(16, '\0');
    send(m);
  }

  // ClientCutText: the plain form (ISO 8859-1 bytes), the extended Notify
  // and Provide (UTF-8 with CR LF line ends, as viewers send it).
  void cut_text(const std::string& latin1) {
    std::string m("\x06\0\0\0", 4);
    put32(m, static_cast<uint32_t>(latin1.size()));
    send(m + latin1);
  }
  void notify() {
    std::string m("\x06\0\0\0", 4);
    put32(m, static_cast<uint32_t>(-4));
    put32(m, 0x08000001);
    send(m);
  }
  void provide(const std::string& utf8) {
    std::string plain;
    put32(plain, static_cast<uint32_t>(utf8.size() + 1));
    plain += utf8 + '\0';
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()));
    packed.resize(size);
    std::string m("\x06\0\0\0", 4);
    put32(m, static_cast<uint32_t>(-static_cast<int32_t>(4 + size)));
    put32(m, 0x10000001);
    send(m + packed);
  }

  // The next clipboard text from the bridge, skipping the extended
  // clipboard's other messages: plain, the Latin-1 bytes; extended, the
  // Provide's text as sent (before its NUL). None after 15 s.
  struct CutText {
    bool extended;
    std::string text;
  };
  std::optional<CutText> cut_text_received(Clock::duration within = 15s) {
    for (auto end = Clock::now() + within; Clock::now() < end;) {
      while (!cut_texts_.empty()) {
        CutText c = cut_texts_.front();
        cut_texts_.erase(cut_texts_.begin());
        if (!c.extended) return c;
        if (c.text.size() < 4 || u32(c.text, 0) != 0x10000001) continue;  // not a Provide
        std::string plain(8 << 20, '\0');
        uLongf size = plain.size();
        if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &size,
                       reinterpret_cast<const Bytef*>(c.text.data() + 4), c.text.size() - 4) != Z_OK ||
            size < 4) {
          return std::nullopt;
        }
        return CutText{true, plain.substr(4, u32(plain, 0) - 1)};
      }
      if (readable(100ms) && !update()) return std::nullopt;
    }
    return std::nullopt;
  }

  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The exit code, or none when the bridge is still running after `within`.
  std::optional<int> wait_exit(Clock::duration within) {
    for (auto end = Clock::now() + within;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& name() const { return name_; }
  std::optional<Rect> last_size() const { return size_report_; }
  // Updates until a desktop-size report with this reason arrives.
  std::optional<Rect> size_report(int reason) {
    size_report_.reset();
    for (int i = 0; i < 100 && (!size_report_ || size_report_->x != reason); ++i) {
      request(true);
      if (!update()) break;
    }
    return size_report_;
  }
  const uint8_t* pixel(int x, int y) const { return &fb_[(size_t(y) * width_ + x) * 4]; }

 private:
  static int u16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]);
  }
  static uint32_t u32(const std::string& s, size_t at) {
    return uint32_t(u16(s, at)) << 16 | uint32_t(u16(s, at + 2));
  }
  static void put16(std::string& m, uint16_t v) {
    m += static_cast<char>(v >> 8);
    m += static_cast<char>(v);
  }
  static void put32(std::string& m, uint32_t v) {
    put16(m, static_cast<uint16_t>(v >> 16));
    put16(m, static_cast<uint16_t>(v));
  }
  void send(const std::string& data) {
    if (in_ >= 0) (void)!write(in_, data.data(), data.size());
  }
  bool readable(Clock::duration within) {
    pollfd p{out_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(within).count())) > 0;
  }
  // Up to size bytes, fewer at the end of the stream or after 30 s.
  std::string receive(size_t size) {
    std::string data;
    while (data.size() < size && readable(30s)) {
      char buf[65536];
      ssize_t n = read(out_, buf, std::min(sizeof buf, size - data.size()));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int in_ = -1;
  int out_ = -1;
  std::mutex mu_;
  std::string err_;
  std::thread err_reader_;
  int width_ = 0, height_ = 0;
  std::string name_;
  std::vector<uint8_t> fb_;
  std::optional<Rect> size_report_;
  std::vector<CutText> cut_texts_;
};

std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KIV_TEST_RDP_PORT", "KIV_TEST_RDP_XRDP_PORT", "KIV_TEST_RDP_DISPLAY",
                             "KIV_TEST_RDP_XRDP_DISPLAY"}) {
      ASSERT_FALSE(env(name).empty()) << name << " manque : lancer scripts/peers/rdp";
    }
    dir_ = fs::temp_directory_path() / ("kiv-rdp-session-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Parameters for xrdp, or for the shadow server (NLA).
  static std::string xrdp(const std::string& layout, int width = 1024, int height = 768,
                          bool clipboard = false) {
    return "{\"host\":\"127.0.0.1\",\"port\":" + env("KIV_TEST_RDP_XRDP_PORT") +
           ",\"clipboard\":" + (clipboard ? "true" : "false") +
           ",\"username\":" + json(env("KIV_TEST_RDP_USER")) +
           ",\"password\":" + json(env("KIV_TEST_RDP_PASSWORD")) +
           ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"fingerprint\":" + json(fingerprint(env("KIV_TEST_RDP_XRDP_CERT"))) +
           ",\"layout\":" + json(layout) + ",\"title\":\"essai\"}\n";
  }
  static std::string shadow(bool clipboard = false) {
    return "{\"host\":\"127.0.0.1\",\"port\":" + env("KIV_TEST_RDP_PORT") +
           ",\"clipboard\":" + (clipboard ? "true" : "false") +
           ",\"username\":" + json(env("KIV_TEST_RDP_USER")) +
           ",\"password\":" + json(env("KIV_TEST_RDP_PASSWORD")) +
           ",\"width\":1280,\"height\":800,\"fingerprint\":" +
           json(fingerprint(env("KIV_TEST_RDP_CERT"))) + ",\"layout\":\"us\"}\n";
  }

  // Types text as the viewer does: one key-down and key-up per character,
  // with Shift around capitals and AltGr characters left to the bridge.
  static void type(Bridge& b, const std::u32string& text) {
    for (char32_t c : text) {
      uint32_t keysym = c == U'\n' ? 0xFF0D : c < 0x100 ? c : c == U'€' ? 0x20AC : 0x01000000 + c;
      b.tap(keysym);
    }
  }

  // An xterm that writes what is typed into it to a file, under the pointer
  // so that it has the keyboard (the peers run no window manager).
  std::string typing_target(Bridge& b, const std::string& display, std::optional<XProgram>& xterm) {
    std::string file = (dir_ / "typed.txt").string();
    xterm.emplace(display, std::vector<std::string>{"xterm", "-geometry", "80x10+0+0", "-e", "sh",
                                                    "-c", "stty -echo; cat > " + file});
    EXPECT_TRUE(eventually([&] { return fs::exists(file); }));
    b.settle();
    b.pointer(100, 60, 0);
    b.settle();
    return file;
  }

  fs::path dir_;
};

// Pixels of the viewer's copy that differ from the target's own screen,
// leaving out the bottom-right corner where the pointer is kept; -1 when
// the sizes differ.
int differing_pixels(const Bridge& b, const Screenshot& shot) {
  if (shot.width != b.width() || shot.height != b.height()) return -1;
  int differing = 0;
  for (int y = 0; y < b.height() - 40; ++y) {
    for (int x = 0; x < b.width() - 40; ++x) {
      const uint8_t* ours = b.pixel(x, y);
      const uint8_t* theirs = &shot.rgb[(size_t(y) * shot.width + x) * 3];
      differing += ours[0] != theirs[0] || ours[1] != theirs[1] || ours[2] != theirs[2];
    }
  }
  return differing;
}

TEST_F(Session, FullUpdateShowsTheTargetsScreen) {
  struct Case {
    std::string params, display;
  };
  // The shadow server has no clipboard channel: asking for one changes nothing.
  for (const Case& c : {Case{xrdp("fr-linux"), env("KIV_TEST_RDP_XRDP_DISPLAY")},
                        Case{shadow(true), env("KIV_TEST_RDP_DISPLAY")}}) {
    XProgram xterm(c.display, {"xterm", "-geometry", "60x8+40+30", "-bg", "navy", "-fg", "yellow",
                               "-e", "sh", "-c", "echo kiv; sleep 60"});
    Bridge b(c.params);
    ASSERT_TRUE(b.open()) << b.err();
    // The pointer out of the way: it is drawn over the copy, not the target's.
    b.pointer(b.width() - 1, b.height() - 1, 0);
    std::this_thread::sleep_for(1s);
    // A loaded target may still be drawing (the xterm's cursor as the
    // pointer leaves it): the copy must come to equal the screen.
    Screenshot shot;
    int differing = -1;
    EXPECT_TRUE(eventually([&] {
      b.settle();
      b.request(false);
      auto rects = b.update();
      shot = xwd_root(c.display);
      differing = differing_pixels(b, shot);
      return rects && rects->size() == 1 && rects->front().w == b.width() && differing == 0;
    })) << c.display << ": " << differing << " pixels differ";
    int navy = 0;
    for (size_t i = 0; i + 2 < shot.rgb.size(); i += 3) {
      navy += shot.rgb[i] == 0 && shot.rgb[i + 1] == 0 && shot.rgb[i + 2] == 0x80;
    }
    EXPECT_GT(navy, 1000) << "the xterm is not on the screen";
  }
}

TEST_F(Session, DrawingGivesAnUpdateThatCoversIt) {
  Bridge b(xrdp("fr-linux"));
  ASSERT_TRUE(b.open()) << b.err();
  b.request(false);
  b.update();
  b.settle();
  XProgram xterm(env("KIV_TEST_RDP_XRDP_DISPLAY"),
                 {"xterm", "-geometry", "40x6+300+200", "-bg", "red", "-e", "sleep", "60"});
  std::vector<Rect> rects;
  ASSERT_TRUE(eventually([&] {
    auto more = b.settle();
    rects.insert(rects.end(), more.begin(), more.end());
    // The window's middle is red in the copy.
    return b.pixel(350, 230)[0] == 0xFF && b.pixel(350, 230)[1] == 0;
  }));
  bool covered = false;
  for (const Rect& r : rects) covered = covered || (r.x <= 350 && r.y <= 230 && r.x + r.w > 350 && r.y + r.h > 230);
  EXPECT_TRUE(covered);
}

// xrdp resizes its Xvnc as asked, then activates the session again at the
// new size; the viewer hears of it and gets the new screen whole. Twice, so
// that a resize after a reactivation is seen to work too.
TEST_F(Session, ResizeOnXrdpAndRefusedOnTheShadowServer) {
  {
    const std::string display = env("KIV_TEST_RDP_XRDP_DISPLAY");
    XProgram xterm(display, {"xterm", "-geometry", "60x8+40+30", "-bg", "navy", "-e", "sleep", "60"});
    Bridge b(xrdp("fr-linux"));
    ASSERT_TRUE(b.open()) << b.err();
    b.request(false);
    b.update();
    ASSERT_TRUE(b.last_size());  // the size reported once the encoding is known
    b.settle();
    // The size asked for already is answered at once.
    b.desktop_size(1024, 768);
    std::optional<Rect> report = b.size_report(1);  // reason: this viewer's request
    ASSERT_TRUE(report);
    EXPECT_EQ(report->y, 0);  // status: done
    struct Size {
      int asked_w, asked_h, w, h;
    };
    for (const Size& size : {Size{1201, 700, 1200, 700}, Size{900, 600, 900, 600}}) {
      b.desktop_size(size.asked_w, size.asked_h);
      report = b.size_report(1);
      ASSERT_TRUE(report);
      EXPECT_EQ(report->y, 0);
      EXPECT_EQ(report->w, size.w);
      EXPECT_EQ(report->h, size.h);
      // xrdp may activate the session again before Xvnc has changed.
      EXPECT_TRUE(eventually([&] {
        std::string geometry = capture("DISPLAY=:" + display + " xwininfo -root");
        return geometry.find("-geometry " + std::to_string(size.w) + "x" +
                             std::to_string(size.h) + "+0+0") != std::string::npos;
      })) << size.w << "x" << size.h;
      // Then the screen at its new size, as the target shows it once repainted.
      b.pointer(b.width() - 1, b.height() - 1, 0);
      ASSERT_TRUE(eventually([&] {
        b.settle();
        b.request(false);
        auto rects = b.update();
        return rects && rects->size() == 1 && rects->front().w == size.w &&
               rects->front().h == size.h && differing_pixels(b, xwd_root(display)) == 0;
      })) << size.w << "x" << size.h;
    }
  }
  Bridge b(shadow());
  ASSERT_TRUE(b.open()) << b.err();
  b.request(false);
  b.update();
  b.desktop_size(800, 600);
  std::optional<Rect> report = b.size_report(1);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->y, 1);  // refused: no display control
  EXPECT_EQ(report->w, 1024);
}

TEST_F(Session, TypedTextLandsByteExact) {
  struct Case {
    std::string params, display;
    std::u32string text;
  };
  const std::u32string common = U"Portez ce vieux whisky au juge blond qui fume 0123456789 ";
  for (const Case& c : {
           Case{xrdp("fr-linux"), env("KIV_TEST_RDP_XRDP_DISPLAY"),
                common + U"àéèçù êëÊ @~#{[|`\\^]} €²µ£§° &\"'(-_)=+*/!?:;,.<>$%\n"},
           Case{xrdp("us"), env("KIV_TEST_RDP_XRDP_DISPLAY"),
                common + U"!@#$%^&*()_+-=[]{};':\",./<>?`~\\|\n"},
           Case{shadow(), env("KIV_TEST_RDP_DISPLAY"), common + U"[]{};:'\"<>?~`|\\\n"},
       }) {
    Bridge b(c.params);
    ASSERT_TRUE(b.open()) << b.err();
    std::optional<XProgram> xterm;
    std::string file = typing_target(b, c.display, xterm);
    type(b, c.text);
    std::string expected;
    for (char32_t ch : c.text) {
      if (ch < 0x80) {
        expected += static_cast<char>(ch);
      } else if (ch < 0x800) {
        expected += static_cast<char>(0xC0 | ch >> 6);
        expected += static_cast<char>(0x80 | (ch & 0x3F));
      } else {
        expected += static_cast<char>(0xE0 | ch >> 12);
        expected += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        expected += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    EXPECT_TRUE(eventually([&] { return read_file(file) == expected; }))
        << c.display << "\n" << read_file(file) << "\n" << expected;
  }
}

TEST_F(Session, PointerButtonsAndWheelReachTheTarget) {
  Bridge b(xrdp("fr-linux"));
  ASSERT_TRUE(b.open()) << b.err();
  std::string log = (dir_ / "xev.txt").string();
  XProgram xev(env("KIV_TEST_RDP_XRDP_DISPLAY"),
               {"stdbuf", "-oL", "xev", "-geometry", "400x300+100+100", "-event", "mouse"}, log);
  std::this_thread::sleep_for(1s);
  b.settle();
  b.pointer(250, 200, 0);
  for (uint8_t mask : {1, 2, 4, 8, 16}) {
    b.pointer(250, 200, mask);
    b.pointer(251, 201, 0);
  }
  b.pointer(300, 250, 0);
  EXPECT_TRUE(eventually([&] {
    std::string events = read_file(log);
    for (const char* button : {"button 1,", "button 2,", "button 3,", "button 4,", "button 5,"}) {
      if (events.find(std::string("ButtonPress event") ) == std::string::npos ||
          events.find(button) == std::string::npos) {
        return false;
      }
    }
    return events.find("root:(300,250)") != std::string::npos;  // the last move
  })) << read_file(log);
}

TEST_F(Session, EndsWhenItsInputCloses) {
  Bridge b(xrdp("fr-linux"), true);
  ASSERT_TRUE(b.open()) << b.err();
  b.request(false);
  b.update();
  b.key(0xFFE3, true);  // released on the way out
  b.close_input();
  // Within the server's grace before it kills the bridge.
  EXPECT_EQ(b.wait_exit(3s), 0) << b.err();
}

TEST_F(Session, EndsQuietlyWhenTheTargetGoesAway) {
  // A shadow server of this test's own, killed under the session.
  fs::path home = dir_ / "home";
  fs::create_directories(home);
  std::string port = capture("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  port.pop_back();
  pid_t server;
  std::vector<std::string> args{"freerdp-shadow-cli", "/bind-address:127.0.0.1", "/port:" + port,
                                "/sec:tls"};
  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                       "DISPLAY=:" + env("KIV_TEST_RDP_DISPLAY")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawnp(&server, args[0].c_str(), &actions, nullptr, pointers(args).data(),
                         pointers(environment).data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  std::string cert = (home / ".config/freerdp/shadow/shadow.crt").string();
  ASSERT_TRUE(eventually([&] { return fs::exists(cert) && fs::file_size(cert) > 0; }));
  std::this_thread::sleep_for(300ms);
  Bridge b("{\"host\":\"127.0.0.1\",\"port\":" + port +
           ",\"username\":\"u\",\"password\":\"p\",\"width\":1024,\"height\":768,"
           "\"fingerprint\":" + json(fingerprint(cert)) + "}\n");
  bool opened = b.open();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  ASSERT_TRUE(opened) << b.err();
  b.request(true);
  EXPECT_EQ(b.wait_exit(15s), 0);
  EXPECT_EQ(b.err(), "{\"status\":\"ready\",\"width\":1024,\"height\":768}\n");
}

// xrdp ends the session when its desktop's VNC connection drops: the
// target's own disconnect, told in its own words.
TEST_F(Session, DisconnectByTheTarget) {
  const std::string log = env("KIV_TEST_RDP_XRDP_LOG");
  ASSERT_FALSE(log.empty()) << "KIV_TEST_RDP_XRDP_LOG manque : lancer scripts/peers/rdp";
  const auto from = fs::file_size(log);
  Bridge b(xrdp("us"));
  ASSERT_TRUE(b.open()) << b.err();
  b.request(false);
  b.update();
  // The first update may be xrdp's own screen: a disconnect during its VNC
  // handshake is a failed login to xrdp, which then keeps the session on its
  // error screen. Only once it has reached its desktop.
  ASSERT_TRUE(eventually(
      [&] { return read_file(log).substr(from).find("VNC connection complete") != std::string::npos; }, 60s));
  std::optional<int> code;
  for (int i = 0; i < 15 && !code; ++i) {
    capture("vncconfig -display :" + env("KIV_TEST_RDP_XRDP_DISPLAY") + " -disconnect");
    code = b.wait_exit(1s);
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(b.err(), "{\"status\":\"ready\",\"width\":1024,\"height\":768}\n"
                     "session RDP fermée par la cible\n");
}

// The debug lines name the special keys and never show what was typed.
TEST_F(Session, DebugLinesHoldNoTypedCharacter) {
  Bridge b(xrdp("us"), true);
  ASSERT_TRUE(b.open()) << b.err();
  std::optional<XProgram> xterm;
  std::string file = typing_target(b, env("KIV_TEST_RDP_XRDP_DISPLAY"), xterm);
  type(b, U"Zq7#\n");
  ASSERT_TRUE(eventually([&] { return read_file(file) == "Zq7#\n"; })) << read_file(file);
  std::string err = b.err();
  EXPECT_NE(err.find("clavier keysym=Return appui=true -> [KeyDown(0x1c)]"), std::string::npos)
      << err;
  EXPECT_NE(err.find("clavier caractère appui=true"), std::string::npos);
  for (const char* secret : {"0x5a", "0x71", "0x37", "0x23", "KeyDown(0x10)", "KeyDown(0x2c)",
                             "KeyDown(0x8)"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

// The session's transfer folder as the target's drive "Kiv": what xrdp's
// session does in its mount of the drive lands in the folder, and only there.
class DriveSession : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    ASSERT_FALSE(env("KIV_TEST_RDP_XRDP_DRIVES").empty())
        << "KIV_TEST_RDP_XRDP_DRIVES manque : lancer scripts/peers/rdp";
    folder_ = dir_ / "transfert";
    fs::create_directories(folder_);
    mount_ = fs::path(env("KIV_TEST_RDP_XRDP_DRIVES")) / "Kiv";
  }

  // A session on xrdp serving the folder, once the target has mounted it.
  std::unique_ptr<Bridge> open(int max_mb) {
    std::string params = xrdp("fr-linux");
    params.insert(params.rfind('}'), ",\"drive_dir\":" + json(folder_.string()) +
                                         ",\"drive_max_mb\":" + std::to_string(max_mb));
    auto b = std::make_unique<Bridge>(params);
    EXPECT_TRUE(b->open()) << b->err();
    EXPECT_TRUE(eventually([&] { return fs::is_directory(mount_); })) << b->err();
    return b;
  }

  // What the target sees in a folder of the drive.
  std::vector<std::string> listed(const fs::path& p) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes size bytes into a new file through the target's mount: false as
  // soon as the target is refused.
  static bool write_through(const fs::path& p, size_t size) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::string chunk(64 * 1024, 'k');
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += chunk.size()) {
      ok = ::write(fd, chunk.data(), std::min(chunk.size(), size - done)) > 0;
    }
    return ::close(fd) == 0 && ok;
  }

  static uint64_t bytes_in(const fs::path& p) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(p)) {
      if (e.is_regular_file()) total += e.file_size();
    }
    return total;
  }

  fs::path folder_;
  fs::path mount_;
};

TEST_F(DriveSession, TheTargetWorksInTheFolder) {
  std::ofstream(folder_ / "déjà là.txt") << "envoyé par le navigateur";
  auto b = open(16);
  EXPECT_EQ(read_file(mount_ / "déjà là.txt"), "envoyé par le navigateur");

  // Files and folders made, written and renamed on the target.
  std::ofstream(mount_ / "note.txt") << "écrit sur la cible";
  fs::create_directories(mount_ / "dossier" / "sous");
  std::ofstream(mount_ / "dossier" / "sous" / "a.bin") << std::string(300000, 'a');
  fs::rename(mount_ / "note.txt", mount_ / "dossier" / "note renommée.txt");
  fs::rename(mount_ / "dossier" / "sous", mount_ / "dossier" / "autre");
  EXPECT_EQ(read_file(folder_ / "dossier" / "note renommée.txt"), "écrit sur la cible");
  EXPECT_EQ(fs::file_size(folder_ / "dossier" / "autre" / "a.bin"), 300000u);
  EXPECT_EQ(listed(mount_), (std::vector<std::string>{"dossier", "déjà là.txt"}));
  EXPECT_EQ(listed(mount_ / "dossier"), (std::vector<std::string>{"autre", "note renommée.txt"}));
  EXPECT_EQ(read_file(mount_ / "dossier" / "autre" / "a.bin"), std::string(300000, 'a'));

  // A file that the browser uploads during the session.
  std::ofstream(folder_ / "arrivé.txt") << "pendant la session";
  EXPECT_TRUE(eventually([&] { return read_file(mount_ / "arrivé.txt") == "pendant la session"; }));

  // xrdp answers a removal before the drive has done it.
  fs::remove(mount_ / "dossier" / "autre" / "a.bin");
  fs::remove(mount_ / "dossier" / "autre");
  fs::remove(mount_ / "déjà là.txt");
  EXPECT_TRUE(eventually([&] {
    return listed(folder_) == std::vector<std::string>{"arrivé.txt", "dossier"} &&
           listed(folder_ / "dossier") == std::vector<std::string>{"note renommée.txt"};
  }));
  // A folder that still holds a file stays.
  std::error_code ec;
  EXPECT_FALSE(fs::remove(mount_ / "dossier", ec));
  EXPECT_TRUE(fs::exists(folder_ / "dossier" / "note renommée.txt"));

  b->close_input();
  EXPECT_EQ(b->wait_exit(10s), 0) << b->err();
}

TEST_F(DriveSession, AWritePastTheCapFailsOnTheTarget) {
  std::ofstream(folder_ / "présent.bin") << std::string(300000, 'p');
  auto b = open(1);
  EXPECT_FALSE(write_through(mount_ / "trop.bin", 1 << 20));
  EXPECT_LE(bytes_in(folder_), 1u << 20);
  // The session goes on: what fits is still written.
  std::error_code ec;
  fs::remove(mount_ / "trop.bin", ec);
  EXPECT_TRUE(write_through(mount_ / "petit.bin", 200000));
  EXPECT_EQ(fs::file_size(folder_ / "petit.bin"), 200000u);
  EXPECT_LE(bytes_in(folder_), 1u << 20);
}

// Folders and empty files made on the target cost what they take on disk:
// past the cap the target makes no more of them.
TEST_F(DriveSession, FoldersAndEmptyFilesCountTowardsTheCap) {
  auto b = open(2);
  int made = 0;
  for (bool ok = true; ok && made < 2048; ++made) {
    fs::path p = mount_ / ((made % 2 ? "vide" : "dossier") + std::to_string(made));
    if (made % 2) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ok = fd >= 0 && ::close(fd) == 0;
    } else {
      std::error_code ec;
      ok = fs::create_directory(p, ec);
    }
  }
  EXPECT_LE(made, 512);  // 2 MiB of 4 KiB units
  EXPECT_LE(std::stoull(capture("du -s -B1 " + folder_.string())), 2u << 20);
  // The session goes on: what is removed makes room again.
  std::error_code ec;
  EXPECT_TRUE(fs::remove(mount_ / "dossier0", ec)) << ec.message();
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder_ / "dossier0"); }));
  EXPECT_TRUE(fs::create_directory(mount_ / "encore", ec)) << ec.message();
  EXPECT_TRUE(fs::is_directory(folder_ / "encore"));
}

TEST_F(DriveSession, PlantedLinksAreNeverFollowed) {
  fs::path outside = dir_ / "dehors";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  fs::create_symlink(outside / "secret.txt", folder_ / "lien");
  fs::create_directory_symlink(outside, folder_ / "dossier-lien");
  std::ofstream(folder_ / "vrai.txt") << "vrai";
  auto b = open(16);
  EXPECT_EQ(listed(mount_), std::vector<std::string>{"vrai.txt"});
  EXPECT_EQ(read_file(mount_ / "lien"), "");
  EXPECT_EQ(read_file(mount_ / "dossier-lien" / "secret.txt"), "");
  EXPECT_FALSE(write_through(mount_ / "dossier-lien" / "posé.txt", 10));
  EXPECT_FALSE(write_through(mount_ / "lien", 10));
  std::error_code ec;
  fs::rename(mount_ / "vrai.txt", mount_ / "dossier-lien" / "vrai.txt", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(listed(outside), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  EXPECT_EQ(read_file(folder_ / "vrai.txt"), "vrai");
}

}  // namespace

namespace {

// 100 000 characters: 10 000 times "é€ ligne " and a letter.
std::string long_text() {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "\xC3\xA9\xE2\x82\xAC ligne " + std::string(1, 'a' + i % 26);
  return text;
}

bool channel_ready(Bridge& b) {
  return eventually([&] { return b.err().find("presse-papiers : Ready") != std::string::npos; });
}

}  // namespace

// The extended clipboard both ways through the clipboard channel: UTF-8 on
// the viewer's side, UTF-16 on the channel, UTF-8 again in the X clipboard.
TEST_F(Session, ClipboardBothWaysOnXrdp) {
  const std::string display = env("KIV_TEST_RDP_XRDP_DISPLAY");
  Bridge b(xrdp("fr-linux", 1024, 768, true), true);
  ASSERT_TRUE(b.open(true)) << b.err();
  ASSERT_TRUE(channel_ready(b)) << b.err();
  // xrdp's chansrv of these peers cuts every character of a client's text
  // to one byte somewhere past 30 KiB of UTF-16: towards it the long text
  // is cut to 1 500 of its 10 000 pieces.
  const std::string long_one = long_text();
  for (const std::string& text : {std::string("\xC3\xA9\xE2\x82\xAC"), long_one}) {
    const std::string sent = text.substr(0, 19500);  // whole characters
    b.provide(sent);
    EXPECT_TRUE(eventually([&] { return xclip_out(display) == sent; })) << sent.size();
    xclip_in(display, "cible " + text, dir_);
    std::optional<Bridge::CutText> got = b.cut_text_received();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->extended);
    EXPECT_EQ(got->text, "cible " + text);
  }
  // Line ends travel as CR LF in the extended form and come back as LF.
  xclip_in(display, "un\ndeux\n", dir_);
  std::optional<Bridge::CutText> got = b.cut_text_received();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "un\r\ndeux\r\n");
  b.provide("trois\r\nquatre");
  EXPECT_TRUE(eventually([&] { return xclip_out(display) == "trois\nquatre"; }));
  // A browser text above 1 MiB is not kept: the target keeps the last one.
  b.cut_text(std::string(1048577, 'a'));
  EXPECT_TRUE(eventually([&] { return b.err().find("1048577 caractères") != std::string::npos; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(xclip_out(display), "trois\nquatre");
  // The debug lines give lengths, never the content.
  std::string err = b.err();
  EXPECT_NE(err.find("presse-papiers du navigateur : 2 caractères"), std::string::npos) << err;
  EXPECT_NE(err.find("presse-papiers : Data(Some(8 caractères))"), std::string::npos) << err;
  EXPECT_EQ(err.find("\xE2\x82\xAC"), std::string::npos);
  EXPECT_EQ(err.find("deux"), std::string::npos);
}

// A viewer without the extended clipboard: ISO 8859-1 both ways, "?" for
// what it cannot hold.
TEST_F(Session, PlainClipboardIsLatin1OnXrdp) {
  const std::string display = env("KIV_TEST_RDP_XRDP_DISPLAY");
  Bridge b(xrdp("fr-linux", 1024, 768, true), true);
  ASSERT_TRUE(b.open(false)) << b.err();
  ASSERT_TRUE(channel_ready(b)) << b.err();
  b.cut_text("\xE9t\xE9 \xA4\r\n");
  EXPECT_TRUE(eventually([&] { return xclip_out(display) == "\xC3\xA9t\xC3\xA9 \xC2\xA4\r\n"; }))
      << xclip_out(display);
  xclip_in(display, "\xC3\xA9\xE2\x82\xAC\n", dir_);
  std::optional<Bridge::CutText> got = b.cut_text_received();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->extended);
  EXPECT_EQ(got->text, "\xE9?\n");
}

// With the clipboard off the bridge asks xrdp for no clipboard channel, and
// no text crosses either way.
TEST_F(Session, ClipboardOffCarriesNothing) {
  const std::string display = env("KIV_TEST_RDP_XRDP_DISPLAY");
  const std::string log = env("KIV_TEST_RDP_XRDP_LOG");
  ASSERT_FALSE(log.empty()) << "KIV_TEST_RDP_XRDP_LOG manque : lancer scripts/peers/rdp";
  xclip_in(display, "avant", dir_);
  // The channels xrdp gives each session it starts meanwhile.
  auto channels = [&](bool clipboard) {
    const auto from = fs::file_size(log);
    Bridge b(xrdp("fr-linux", 1024, 768, clipboard));
    EXPECT_TRUE(b.open()) << b.err();
    std::string added;
    std::istringstream lines(read_file(log).substr(from));
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find("Adding channel: name ");
      if (at != std::string::npos) added += line.substr(at + 21, line.find(',', at) - at - 21) + " ";
    }
    return added;
  };
  EXPECT_EQ(channels(false), "drdynvc ");
  EXPECT_EQ(channels(true), "cliprdr drdynvc ");
  Bridge b(xrdp("fr-linux", 1024, 768, false), true);
  ASSERT_TRUE(b.open(true)) << b.err();
  b.request(false);
  ASSERT_TRUE(b.update());
  b.provide("du navigateur");
  b.cut_text("du navigateur");
  xclip_in(display, "de la cible", dir_);
  EXPECT_FALSE(b.cut_text_received(3s));
  EXPECT_EQ(xclip_out(display), "de la cible");
  EXPECT_EQ(b.err().find("presse-papiers"), std::string::npos) << b.err();
}

// Ctrl+V right behind a new text pastes that text, not the target's older
// one: keys wait until the target has taken the text. (The xterm of these
// peers does not paste from xrdp's chansrv, so its Ctrl+V reads the
// clipboard with xclip instead.)
TEST_F(Session, PasteRightAfterTheTextPastesIt) {
  const std::string display = env("KIV_TEST_RDP_XRDP_DISPLAY");
  Bridge b(xrdp("us", 1024, 768, true));
  ASSERT_TRUE(b.open(true)) << b.err();
  std::string file = (dir_ / "pasted.txt").string();
  XProgram xterm(display, {"xterm", "-xrm", "XTerm*VT100.translations: #override Ctrl <Key>v: string(0x0d)",
                           "-geometry", "80x10+0+0", "-e", "sh", "-c",
                           "stty -echo; while read x; do xclip -o -selection clipboard "
                           "-t UTF8_STRING; echo; done > " + file});
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  b.settle();
  b.pointer(100, 60, 0);
  b.settle();
  xclip_in(display, "ancien", dir_);
  ASSERT_TRUE(b.cut_text_received());
  // As the web client pastes: the viewer announces its text, the keys go
  // at once, and the text itself follows once the bridge asked for it.
  b.notify();
  b.key(0xFFE3, true);
  b.tap('v');
  b.key(0xFFE3, false);
  std::this_thread::sleep_for(300ms);
  b.provide("nouveau");
  EXPECT_TRUE(eventually([&] { return read_file(file) == "nouveau\n"; })) << read_file(file);
}
