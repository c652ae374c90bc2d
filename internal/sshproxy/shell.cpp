// A shell's channel is driven by one thread of its own (the pump): it sleeps
// in poll() on an eventfd (new requests, another user of the connection) and,
// while an operation waits on the network, on the connection's socket; each
// wake-up is one non-blocking step under the connection's lock. Reads land in
// the caller's buffer; nothing is copied on the way but libssh's own copy.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/sshproxy/connection.h"
#include "internal/sshproxy/sshproxy.h"
#include "internal/sshproxy/tcp.h"

namespace kiv::sshproxy {

namespace {

std::exception_ptr Failure(std::string text) {
  return std::make_exception_ptr(kiv::Error(std::move(text)));
}

// The pump's steps never wait inside libssh.
class NonBlocking {
 public:
  explicit NonBlocking(ssh_session s) : s_(s), was_(ssh_is_blocking(s)) { ssh_set_blocking(s, 0); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  ~NonBlocking() { ssh_set_blocking(s_, was_); }

 private:
  ssh_session s_;
  int was_;
};

// With a PTY the target's error output comes through the terminal; the
// channel's separate error stream is dropped as it arrives.
int DropStderr(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void*) {
  return is_stderr ? static_cast<int>(len) : 0;
}

ssh_channel_callbacks StderrDropper() {
  static ssh_channel_callbacks_struct callbacks = [] {
    ssh_channel_callbacks_struct c{};
    ssh_callbacks_init(&c);
    c.channel_data_function = DropStderr;
    return c;
  }();
  return &callbacks;
}

uint32_t Clamp(std::size_t n) {
  return static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<int32_t>::max()));
}

}  // namespace

struct Shell::State {
  struct Read {
    std::span<char> buf;
    ReadDone done;
  };
  struct Write {
    std::span<const char> data;
    WriteDone done;
  };

  State(std::shared_ptr<Connection> c, ssh_channel ch, UniqueFd w)
      : conn(std::move(c)), channel(ch), wake(std::move(w)) {}

  void Wake() { eventfd_write(wake.get(), 1); }
  void Run();
  void Close();

  const std::shared_ptr<Connection> conn;
  const ssh_channel channel;  // used under the connection's lock only
  const UniqueFd wake;
  std::thread pump;

  // Handed over between the callers and the pump; never held during a libssh call.
  std::mutex mu;
  std::optional<Read> read;
  std::optional<Write> write;
  std::optional<std::pair<int, int>> size;
  bool closing = false;
  std::exception_ptr failure;  // set once the shell cannot go on

 private:
  // Completions gathered during a step, run once every lock is released.
  struct Done {
    std::optional<Read> read;
    std::size_t n = 0;
    std::exception_ptr read_err;
    std::optional<Write> write;
    std::exception_ptr write_err;
  };

  void Step(Connection::Locked& l, std::optional<std::pair<int, int>> resize, Done& done);
  void TryRead(Connection::Locked& l, Done& done);
  void FailPending(std::exception_ptr err, Done& done);
  void Sleep();

  // The pump's own.
  std::optional<Read> rd_;
  std::optional<Write> wr_;
  std::size_t written_ = 0;
  bool want_out_ = false;
  std::exception_ptr lost_;  // the connection broke: libssh's buffers are all that is left
};

void Shell::State::FailPending(std::exception_ptr err, Done& done) {
  if (rd_) {
    done.read = std::move(rd_);
    done.read_err = err;
    rd_.reset();
  }
  if (wr_) {
    done.write = std::move(wr_);
    done.write_err = err;
    wr_.reset();
  }
  std::lock_guard lock(mu);
  if (!failure) failure = err;
}

void Shell::State::TryRead(Connection::Locked& l, Done& done) {
  uint32_t want = Clamp(rd_->buf.size());
  // What the socket already holds goes out in one piece, up to the buffer.
  int avail = ssh_channel_poll(channel, 0);
  for (int i = 0; !lost_ && i < 16 && avail >= 0 && static_cast<uint32_t>(avail) < want; ++i) {
    l.Process();
    int now = ssh_channel_poll(channel, 0);
    if (now <= avail) break;
    avail = now;
  }
  int n = ssh_channel_read_nonblocking(channel, rd_->buf.data(), want, 0);
  if (n > 0 || n == SSH_EOF || (n == 0 && ssh_channel_is_eof(channel))) {
    done.read = std::move(rd_);
    done.n = n > 0 ? static_cast<std::size_t>(n) : 0;
    rd_.reset();
  } else if (n < 0 || lost_) {
    done.read = std::move(rd_);
    done.read_err = lost_ ? lost_
                          : Failure(std::string("lecture depuis la cible : ") +
                                    ssh_get_error(l.session()));
    rd_.reset();
  }
}

// One pass over what is pending.
void Shell::State::Step(Connection::Locked& l, std::optional<std::pair<int, int>> resize,
                        Done& done) {
  ssh_session s = l.session();
  NonBlocking nb(s);
  if (!lost_) {
    l.Process();
    want_out_ = (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;
    // Failures of a window change show on the next read or write.
    if (resize) ssh_channel_change_pty_size(channel, resize->first, resize->second);
  }

  // Never more than the remote window: a full window waits here, not in libssh.
  if (wr_ && !lost_ && !want_out_) {
    auto rest = wr_->data.subspan(written_);
    uint32_t room = std::min(ssh_channel_window_size(channel), Clamp(rest.size()));
    int n = room > 0 ? ssh_channel_write(channel, rest.data(), room) : 0;
    if (n < 0) {
      done.write = std::move(wr_);
      done.write_err = Failure(std::string("écriture vers la cible : ") + ssh_get_error(s));
      wr_.reset();
    } else if ((written_ += static_cast<std::size_t>(n)) == wr_->data.size()) {
      done.write = std::move(wr_);
      wr_.reset();
    }
  }
  if (rd_) TryRead(l, done);

  if (!lost_ && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    lost_ = Failure(std::string("connexion à la cible interrompue : ") + ssh_get_error(s));
    {
      std::lock_guard lock(mu);
      if (!failure) failure = lost_;
    }
    // Output that arrived before the break still reads, then its end or the break.
    if (rd_) TryRead(l, done);
  }
  if (lost_ && wr_) {
    done.write = std::move(wr_);
    done.write_err = lost_;
    wr_.reset();
  }
  want_out_ = !lost_ && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;
}

void Shell::State::Sleep() {
  short events = 0;
  if (!lost_ && (rd_ || wr_)) events |= POLLIN;
  if (want_out_) events |= POLLOUT;
  pollfd fds[2] = {{wake.get(), POLLIN, 0}, {conn->fd(), events, 0}};
  while (poll(fds, events != 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  eventfd_t ignored;
  if (fds[0].revents != 0) eventfd_read(wake.get(), &ignored);
}

void Shell::State::Run() {
  for (;;) {
    std::optional<std::pair<int, int>> resize;
    bool stop;
    {
      std::lock_guard lock(mu);
      if (read) {
        rd_ = std::move(read);
        read.reset();
      }
      if (write) {
        wr_ = std::move(write);
        write.reset();
        written_ = 0;
      }
      resize = std::exchange(size, std::nullopt);
      stop = closing;
    }

    Done done;
    {
      auto l = conn->Lock();
      if (stop) {
        FailPending(Failure("terminal fermé"), done);
        if (!conn->closed()) {
          NonBlocking nb(l.session());
          ssh_channel_free(channel);
        }
      } else if (conn->closed()) {
        FailPending(Failure("connexion SSH fermée"), done);
      } else {
        Step(l, resize, done);
      }
    }
    if (done.read) done.read->done(done.read_err, done.n);
    if (done.write) done.write->done(done.write_err);
    if (stop) break;
    Sleep();
  }
  conn->RemoveWaiter(wake.get());
}

void Shell::State::Close() {
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  Wake();
  if (!pump.joinable()) return;
  // From a completion, the pump finishes on its own once it returns.
  if (pump.get_id() == std::this_thread::get_id()) {
    pump.detach();
  } else {
    pump.join();
  }
}

void Shell::Output::ReadSome(std::span<char> buf, ReadDone done) {
  std::unique_lock lock(s_->mu);
  // After a failure the pump still hands out what libssh had received.
  std::exception_ptr err;
  if (s_->closing) err = Failure("terminal fermé");
  if (!err && s_->read) err = Failure("lecture du terminal déjà en cours");
  if (!err && buf.empty()) err = Failure("tampon de lecture vide");
  if (err) {
    lock.unlock();
    done(err, 0);
    return;
  }
  s_->read.emplace(State::Read{buf, std::move(done)});
  lock.unlock();
  s_->Wake();
}

void Shell::Input::Write(std::span<const char> data, WriteDone done) {
  std::unique_lock lock(s_->mu);
  std::exception_ptr err = s_->failure;
  if (!err && s_->closing) err = Failure("terminal fermé");
  if (!err && s_->write) err = Failure("écriture vers le terminal déjà en cours");
  if (err) {
    lock.unlock();
    done(err);
    return;
  }
  s_->write.emplace(State::Write{data, std::move(done)});
  lock.unlock();
  s_->Wake();
}

Shell::Shell(std::shared_ptr<State> s) : s_(std::move(s)) {}
Shell::Shell(Shell&&) noexcept = default;

Shell& Shell::operator=(Shell&& other) noexcept {
  if (this != &other) {
    Close();
    s_ = std::move(other.s_);
  }
  return *this;
}

Shell::~Shell() { Close(); }

void Shell::Resize(int cols, int rows) {
  {
    std::lock_guard lock(s_->mu);
    s_->size = {cols, rows};
  }
  s_->Wake();
}

void Shell::Close() {
  if (s_) s_->Close();
}

Shell OpenShell(Client& client, int cols, int rows) {
  std::shared_ptr<Connection> conn = client.Conn();
  if (!conn) throw kiv::Error("connexion SSH fermée");
  ssh_channel channel = conn->With([&](ssh_session s) {
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr) throw kiv::Error(ssh_get_error(s));
    ssh_set_channel_callbacks(ch, StderrDropper());
    auto fail = [&](std::string_view context) {
      std::string cause = ssh_get_error(s);
      ssh_channel_free(ch);
      return kiv::Error(context.empty() ? cause : std::string(context) + " : " + cause);
    };
    if (ssh_channel_open_session(ch) != SSH_OK) throw fail("");
    if (ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows) != SSH_OK) {
      throw fail("demande de terminal");
    }
    if (ssh_channel_request_shell(ch) != SSH_OK) throw fail("ouverture du shell");
    return ch;
  });

  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    conn->With([&](ssh_session) { ssh_channel_free(channel); });
    throw kiv::Error("ouverture du shell : plus de descripteur de fichier disponible");
  }
  auto state = std::make_shared<Shell::State>(conn, channel, std::move(wake));
  conn->AddWaiter(state->wake.get());
  try {
    state->pump = std::thread([state] { state->Run(); });
  } catch (const std::system_error& e) {
    conn->RemoveWaiter(state->wake.get());
    conn->With([&](ssh_session) { ssh_channel_free(channel); });
    throw kiv::Error(std::string("ouverture du shell : ") + e.what());
  }
  return Shell(std::move(state));
}

}  // namespace kiv::sshproxy
