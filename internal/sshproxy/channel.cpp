// A channel is driven on its executor, without a thread of its own: each step
// is one pass of non-blocking libssh calls under the connection's lock, made
// when an operation starts, when the socket is ready, or when another user of
// the connection lets go of the lock or has read packets that may be ours.
// The socket tells readiness only when data comes (edge-triggered): a step
// watches it before libssh reads, and leaves nothing unread behind it.
// Reads land in the caller's buffer; nothing is copied on the way but
// libssh's own copy.
#include <libssh/callbacks.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/sshproxy/connection.h"
#include "internal/sshproxy/sshproxy.h"

namespace kiv::sshproxy {

namespace asio = boost::asio;

namespace {

std::exception_ptr Failure(std::string text) {
  return std::make_exception_ptr(kiv::Error(std::move(text)));
}

// A step never waits inside libssh.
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

// With a PTY the target's error output comes through the terminal, and a
// subsystem's has no reader: the channel's separate error stream is dropped
// as it arrives.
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

// libssh reads the socket 4 KiB at a time: a pass reads up to 256 KiB,
// then lets the executor's other work run before the next.
constexpr int kReadsPerPass = 64;

uint32_t Clamp(std::size_t n) {
  return static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Everything below runs on ex.
struct Channel::State : std::enable_shared_from_this<State> {
  struct Read {
    std::span<char> buf;
    ReadDone done;
  };
  struct Write {
    std::span<const char> data;
    WriteDone done;
  };
  // A subsystem being asked for: the channel is opened, then the request sent.
  struct Opening {
    std::string subsystem;
    Completion<std::exception_ptr> done;
    bool session_open = false;
  };

  State(std::shared_ptr<Connection> c, ssh_channel ch, asio::any_io_executor e)
      : conn(std::move(c)), channel(ch), ex(std::move(e)), socket(conn->Socket(ex)) {}

  ~State();

  void Start();
  // Runs a step soon, outside the caller's frame; wakes that come before it
  // runs are one step. Called from any thread.
  void Later() {
    if (scheduled.exchange(true)) return;
    asio::defer(ex, [self = shared_from_this()] {
      self->scheduled = false;
      self->Step();
    });
  }
  void Step();
  // On ex: another pass right after the one in progress (an operation
  // started by a completion), or a step soon.
  void Soon() {
    if (stepping_) {
      again_ = true;
      return;
    }
    Later();
  }

  const std::shared_ptr<Connection> conn;
  ssh_channel channel;  // used under the connection's lock only; null until an opening makes it
  const asio::any_io_executor ex;
  asio::posix::stream_descriptor& socket;
  uint64_t waiter = 0;
  std::atomic<bool> scheduled{false};

  std::optional<Read> rd;
  std::optional<Write> wr;
  std::size_t written = 0;
  std::optional<std::pair<int, int>> size;
  std::optional<Opening> opening;
  bool closing = false;
  std::exception_ptr failure;  // set once the shell cannot go on

 private:
  // Completions gathered during a pass, run once the lock is released.
  struct Done {
    std::optional<Read> read;
    std::size_t n = 0;
    std::exception_ptr read_err;
    std::optional<Write> write;
    std::exception_ptr write_err;
    Completion<std::exception_ptr> opened;
    std::exception_ptr open_err;
  };

  void Pass(Done& done);
  bool Open(Connection::Locked& l, Done& done);
  void Drive(Connection::Locked& l, Done& done);
  void TryRead(Connection::Locked& l, Done& done);
  void FailPending(std::exception_ptr err, Done& done);
  void WatchInput();
  void WatchOutput();

  bool stepping_ = false, again_ = false;
  bool read_packets_ = false;  // this pass read packets, maybe for other channels
  bool unread_ = false;  // this pass left data on the socket
  bool freed_ = false;  // the channel is gone, or left to the closed connection
  bool want_out_ = false;
  bool waiting_in_ = false, waiting_out_ = false;
  std::exception_ptr lost_;  // the connection broke: libssh's buffers are all that is left
};

void Channel::State::Start() {
  std::weak_ptr<State> weak = weak_from_this();
  waiter = conn->AddWaiter([weak] {
    if (auto self = weak.lock()) self->Later();
  });
}

Channel::State::~State() { conn->RemoveWaiter(waiter); }

void Channel::State::FailPending(std::exception_ptr err, Done& done) {
  if (opening) {
    done.opened = std::move(opening->done);
    done.open_err = err;
    opening.reset();
  }
  if (rd) {
    done.read = std::move(rd);
    done.read_err = err;
    rd.reset();
  }
  if (wr) {
    done.write = std::move(wr);
    done.write_err = err;
    wr.reset();
  }
  if (!failure) failure = err;
}

void Channel::State::TryRead(Connection::Locked& l, Done& done) {
  int n = ssh_channel_read_nonblocking(channel, rd->buf.data(), Clamp(rd->buf.size()), 0);
  if (n > 0 || n == SSH_EOF || (n == 0 && ssh_channel_is_eof(channel))) {
    done.read = std::move(rd);
    done.n = n > 0 ? static_cast<std::size_t>(n) : 0;
    rd.reset();
  } else if (n < 0 || lost_) {
    done.read = std::move(rd);
    done.read_err = lost_ ? lost_
                          : Failure(std::string("lecture depuis la cible : ") +
                                    ssh_get_error(l.session()));
    rd.reset();
  }
}

// One step of an opening, under the lock; true once the subsystem runs.
bool Channel::State::Open(Connection::Locked& l, Done& done) {
  ssh_session s = l.session();
  auto fail = [&](std::string text) {
    if (channel != nullptr) ssh_channel_free(channel);
    freed_ = true;
    FailPending(Failure(std::move(text)), done);
    return false;
  };
  if (channel == nullptr) {
    channel = ssh_channel_new(s);
    if (channel == nullptr) return fail(std::string("ouverture du canal : ") + ssh_get_error(s));
    ssh_set_channel_callbacks(channel, StderrDropper());
  }
  int rc = SSH_OK;
  if (!opening->session_open) {
    rc = ssh_channel_open_session(channel);
    opening->session_open = rc == SSH_OK;
  }
  if (rc == SSH_OK) rc = ssh_channel_request_subsystem(channel, opening->subsystem.c_str());
  if (rc == SSH_ERROR) {
    return fail("ouverture du sous-système " + opening->subsystem + " : " + ssh_get_error(s));
  }
  want_out_ = (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;
  if (rc == SSH_AGAIN) return false;
  done.opened = std::move(opening->done);
  opening.reset();
  return true;
}

// One pass over what is pending, under the lock.
void Channel::State::Drive(Connection::Locked& l, Done& done) {
  ssh_session s = l.session();
  // Failures of a window change show on the next read or write.
  if (!lost_ && size) ssh_channel_change_pty_size(channel, size->first, size->second);
  size.reset();
  want_out_ = !lost_ && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;

  // Never more than the remote window: a full window waits here, not in libssh.
  if (wr && !lost_ && !want_out_) {
    auto rest = wr->data.subspan(written);
    uint32_t room = std::min(ssh_channel_window_size(channel), Clamp(rest.size()));
    int n = room > 0 ? ssh_channel_write(channel, rest.data(), room) : 0;
    if (n < 0) {
      done.write = std::move(wr);
      done.write_err = Failure(std::string("écriture vers la cible : ") + ssh_get_error(s));
      wr.reset();
    } else if ((written += static_cast<std::size_t>(n)) == wr->data.size()) {
      done.write = std::move(wr);
      wr.reset();
    }
  }
  if (rd) TryRead(l, done);

  if (!lost_ && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    lost_ = Failure(std::string("connexion à la cible interrompue : ") + ssh_get_error(s));
    if (!failure) failure = lost_;
    // Output that arrived before the break still reads, then its end or the break.
    if (rd) TryRead(l, done);
  }
  if (lost_ && wr) {
    done.write = std::move(wr);
    done.write_err = lost_;
    wr.reset();
  }
  want_out_ = !lost_ && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;
}

void Channel::State::Pass(Done& done) {
  if (closing) FailPending(Failure("canal SSH fermé"), done);
  if (freed_) return;
  if (conn->closed()) {
    // The channel goes with the session.
    freed_ = true;
    FailPending(Failure("connexion SSH fermée"), done);
    return;
  }
  // Output that libssh holds goes out even when nothing else is pending.
  if (!closing && !opening && !rd && !wr && !size && !want_out_) return;
  // Another user holds the connection: it wakes the channels as it lets go.
  auto l = conn->TryLock();
  if (!l) return;
  NonBlocking nb(l->session());
  const uint64_t packets = l->PacketsIn();
  if (closing) {
    if (channel != nullptr) ssh_channel_free(channel);
    freed_ = true;
  } else {
    if (!lost_) unread_ = !l->Drain(kReadsPerPass);
    if (!opening || Open(*l, done)) Drive(*l, done);
  }
  // Packets read, whichever channel they are for, may be what the others wait for.
  read_packets_ = l->PacketsIn() != packets;
}

void Channel::State::Step() {
  if (stepping_) {
    again_ = true;
    return;
  }
  auto self = shared_from_this();
  stepping_ = true;
  do {
    again_ = false;
    read_packets_ = unread_ = false;
    WatchInput();
    Done done;
    Pass(done);
    if (read_packets_) conn->WakeWaiters(waiter);
    if (done.opened) done.opened(done.open_err);
    if (done.read) done.read->done(done.read_err, done.n);
    if (done.write) done.write->done(done.write_err);
  } while (again_);
  stepping_ = false;
  if (unread_) Later();
  WatchOutput();
}

// Watches the socket while an operation needs it, from before libssh reads:
// data that comes after libssh's last read then always ends the wait.
void Channel::State::WatchInput() {
  if (freed_ || lost_ || closing || waiting_in_ || (!opening && !rd && !wr)) return;
  waiting_in_ = true;
  socket.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](boost::system::error_code) {
                      self->waiting_in_ = false;
                      self->Step();
                    });
}

// Watches for room on the socket while libssh holds output.
void Channel::State::WatchOutput() {
  if (freed_ || lost_ || !want_out_ || waiting_out_) return;
  waiting_out_ = true;
  socket.async_wait(asio::posix::descriptor_base::wait_write,
                    [self = shared_from_this()](boost::system::error_code) {
                      self->waiting_out_ = false;
                      self->Step();
                    });
}

void Channel::Output::ReadSome(std::span<char> buf, ReadDone done) {
  asio::dispatch(s_->ex, [s = s_, buf, done = std::move(done)]() mutable {
    // After a failure the channel still hands out what libssh had received.
    std::exception_ptr err;
    if (s->closing) err = Failure("canal SSH fermé");
    if (!err && s->rd) err = Failure("lecture déjà en cours");
    if (!err && buf.empty()) err = Failure("tampon de lecture vide");
    if (err) {
      asio::defer(s->ex, [done = std::move(done), err]() mutable { done(err, 0); });
      return;
    }
    s->rd.emplace(State::Read{buf, std::move(done)});
    s->Soon();
  });
}

void Channel::Input::Write(std::span<const char> data, WriteDone done) {
  asio::dispatch(s_->ex, [s = s_, data, done = std::move(done)]() mutable {
    std::exception_ptr err = s->failure;
    if (!err && s->closing) err = Failure("canal SSH fermé");
    if (!err && s->wr) err = Failure("écriture déjà en cours");
    if (err) {
      asio::defer(s->ex, [done = std::move(done), err]() mutable { done(err); });
      return;
    }
    s->wr.emplace(State::Write{data, std::move(done)});
    s->written = 0;
    s->Soon();
  });
}

Channel::Channel(std::shared_ptr<State> s) : s_(std::move(s)) {}
Channel::Channel(Channel&&) noexcept = default;

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    Close();
    s_ = std::move(other.s_);
  }
  return *this;
}

Channel::~Channel() { Close(); }

void Shell::Resize(int cols, int rows) {
  asio::dispatch(s_->ex, [s = s_, cols, rows] {
    s->size = {cols, rows};
    s->Later();
  });
}

void Channel::Close() {
  if (!s_) return;
  asio::dispatch(s_->ex, [s = s_] {
    s->closing = true;
    s->Later();
  });
}

Shell OpenShell(Client& client, int cols, int rows, asio::any_io_executor ex) {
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
  auto state = std::make_shared<Channel::State>(conn, channel, std::move(ex));
  state->Start();
  return Shell(std::move(state));
}

Channel OpenSubsystem(std::shared_ptr<Connection> conn, std::string subsystem,
                      asio::any_io_executor ex, Completion<std::exception_ptr> opened) {
  if (!conn) throw kiv::Error("connexion SSH fermée");
  auto state = std::make_shared<Channel::State>(conn, nullptr, std::move(ex));
  state->opening.emplace(Channel::State::Opening{std::move(subsystem), std::move(opened)});
  state->Start();
  state->Later();
  return Channel(std::move(state));
}

}  // namespace kiv::sshproxy
