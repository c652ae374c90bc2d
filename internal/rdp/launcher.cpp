/*
 * Starts the bridge as a child process and hands its standard input and output to the caller as a
 * Conn. Start sends the parameters as one JSON line, then waits for the first status line on the
 * child's standard error; only "ready" yields a Conn, and from then on the same two pipes carry
 * the relayed bytes. A reader thread drains standard error for the child's whole life and passes
 * the first status to Start under mu. Stopping runs once, whether from Close, the destructor or a
 * failed start.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/rdp/child.h"
#include "internal/rdp/rdp.h"
#include "internal/rdp/status.h"

namespace kiv::rdp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLineLimit = 65536;
constexpr auto kStopGrace = std::chrono::seconds(3);

kiv::Error SystemError(const std::string& context, int err) {
  return kiv::Error(context + " : " + strerror(err));
}

// The JSON dump escapes line breaks inside values, so the child can read up to the first newline.
// Invalid UTF-8 is replaced instead of throwing, and the drive keys are left out when unset.
std::string ParamsLine(const Params& p) {
  nlohmann::json j = {{"host", p.Host},          {"port", p.Port},
                      {"username", p.Username},  {"password", p.Password},
                      {"width", p.Width},        {"height", p.Height},
                      {"fingerprint", p.Fingerprint}, {"layout", p.Layout},
                      {"title", p.Title},        {"clipboard", p.Clipboard}};
  if (!p.DriveDir.empty()) j["drive_dir"] = p.DriveDir;
  if (p.DriveMaxMB != 0) j["drive_max_mb"] = p.DriveMaxMB;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Writes all of data to fd; 0, or the error (a reader gone gives EPIPE
// instead of a signal).
int WriteAll(int fd, std::string_view data) {
  // SIGPIPE is blocked for this thread only, leaving the process's signal handling alone.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The failed write left a SIGPIPE pending; it is taken here, since restoring the old mask would
  // otherwise deliver it.
  if (err == EPIPE) {
    timespec none{0, 0};
    sigtimedwait(&pipe_set, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace

struct Conn::State {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::thread reader;
  std::once_flag once;

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<status> first;  // the first status line

  // The child's standard error, line by line, until it closes: the first
  // status is kept, every other line logged. A line over the limit is dropped
  // and reading goes on, so the child never blocks on a full pipe.
  void ReadErrors() {
    std::string line;
    bool dropping = false;
    char buf[4096];
    auto take = [&](std::string_view text) {
      // Reading first without the lock is fine here, as only this thread writes it. Once it is
      // set, later status lines are logged like any other text.
      std::optional<status> s = first ? std::nullopt : parseStatus(text);
      if (s) {
        std::lock_guard lock(mu);
        first = std::move(s);
        cv.notify_all();
      } else if (!text.empty()) {
        log::Info("passerelle RDP", {{"message", std::string(text)}});
      }
    };
    for (;;) {
      ssize_t n = read(err, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        // A line may span several reads: "ab\ncd" hands over "ab" and keeps "cd" until its newline
        // comes.
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!dropping) {
          line.append(piece);
          if (line.size() > kLineLimit) {
            line.clear();
            dropping = true;
          }
        }
        if (nl == std::string_view::npos) break;
        if (!dropping) take(line);
        line.clear();
        dropping = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!dropping && !line.empty()) take(line);
    std::lock_guard lock(mu);
    // The end of the stream without a status becomes an error status, so Start wakes at once
    // instead of waiting out its limit.
    if (!first) {
      first = status{.Status = "error",
                     .Kind = "protocol",
                     .Message = "la passerelle RDP s'est arrêtée sans réponse"};
    }
    cv.notify_all();
  }

  void Stop() {
    // A second caller does nothing, or waits if the first is still stopping.
    std::call_once(once, [this] {
      // The end of its input is the child's signal to finish by itself within the grace time.
      if (in >= 0) close(in);
      in = -1;
      // The exit is seen without reaping, so the group's id stays ours while
      // whatever the child left behind (holding its pipes) is killed.
      const auto deadline = Clock::now() + kStopGrace;
      bool exited = false;
      while (!exited && Clock::now() < deadline) {
        // Zeroed because WNOHANG also returns 0 while the child still runs, and si_pid then stays
        // 0. An error other than EINTR ends the wait too.
        siginfo_t info{};
        int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        exited = (r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR);
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The negative id reaches the whole group. This comes before the join, because the reader
      // ends only when no process holds the write end of standard error.
      kill(-pid, SIGKILL);
      ReapBridge(pid);
      // The pipes go only once nothing reads them any more.
      if (reader.joinable()) reader.join();
      close(err);
      close(out);
    });
  }
};

Conn::Conn(std::shared_ptr<State> state) : s_(std::move(state)) {}

Conn::~Conn() { Close(); }

void Conn::Close() { s_->Stop(); }

int Conn::input_fd() const { return s_->in; }
int Conn::output_fd() const { return s_->out; }

size_t Conn::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = read(s_->out, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError("lecture de la passerelle", errno);
    // 0 means the child closed its output, or that buf was empty.
    return static_cast<size_t>(n);
  }
}

void Conn::Write(std::span<const char> data) {
  if (int err = WriteAll(s_->in, std::string_view(data.data(), data.size()))) {
    throw SystemError("écriture vers la passerelle", err);
  }
}

std::unique_ptr<Conn> Start(std::stop_token stop, std::string_view program, const Params& params,
                            std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of programs started by other threads; the dup2 copies at 0,
  // 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) throw SystemError("tube", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]), close(in[1]);
    throw SystemError("tube", e);
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    throw SystemError("tube", e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so that a stop reaches anything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv{std::string(program), "bridge"};
  std::vector<std::string> env = ChildEnvironment();
  pid_t pid;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int spawn_err = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, Pointers(argv).data(),
                              Pointers(env).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends, or the reads on out and err would not see
  // the end when the child exits.
  close(in[0]), close(out[1]), close(err[1]);
  if (spawn_err != 0) {
    close(in[1]), close(out[0]), close(err[0]);
    throw SystemError("lancement de la passerelle RDP", spawn_err);
  }

  auto s = std::make_shared<Conn::State>();
  s->pid = pid;
  s->in = in[1];
  s->out = out[0];
  s->err = err[0];
  // Started before the parameters are written, so standard error is already being drained. The raw
  // pointer holds because Stop joins the thread before the state goes.
  s->reader = std::thread([s_raw = s.get()] { s_raw->ReadErrors(); });
  std::unique_ptr<Conn> conn(new Conn(s));

  std::string line = ParamsLine(params);
  int written = WriteAll(s->in, line);
  // The line contains the password, and explicit_bzero is not optimised away as a plain memset
  // could be.
  explicit_bzero(line.data(), line.size());
  // A child that has already gone (EPIPE) tells why through its status, or
  // the reader reports that it ended without one.
  if (written != 0 && written != EPIPE) {
    conn->Close();
    throw kiv::Wrap("passerelle RDP", SystemError("écriture vers la passerelle", written));
  }

  std::optional<status> first;
  {
    std::unique_lock lock(s->mu);
    // Wakes on a status, a stop request or the deadline. A status that is already there wins over
    // a stop arriving at the same moment.
    s->cv.wait_until(lock, stop, Clock::now() + limit, [&] { return s->first.has_value(); });
    first = s->first;
  }
  if (!first) {
    conn->Close();
    if (stop.stop_requested()) throw kiv::Error("connexion annulée");
    throw kiv::Error("délai dépassé pendant la connexion RDP");
  }
  if (first->Status != "ready") {
    // Closing before the throw kills and reaps the child, so a failed start leaves no process
    // behind.
    conn->Close();
    throw statusError(*first);
  }
  return conn;
}

}  // namespace kiv::rdp
