// The server's SSH client towards SSH targets: a dial with the pinned host key
// and the stored credentials, an interactive shell on a pseudo-terminal, the
// host-key scan, fingerprints of stored host keys and the private-key check.
//
// Dial, OpenShell and ScanHostKey block: call them from the blocking pool,
// never from the io threads. A Shell, and any other channel, runs on the
// executor it was opened for (the relay's): its reads, writes, window changes
// and close never block, each step a non-blocking libssh call made when the
// socket is ready. The SFTP client over such a channel is in sftp.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "internal/base/errors.h"

namespace kiv::sshproxy {

inline constexpr kiv::Sentinel ErrNoHostKey{"aucune clé d'hôte enregistrée pour cette cible"};
inline constexpr kiv::Sentinel ErrHostKeyMismatch{
    "la clé d'hôte du serveur ne correspond pas à celle enregistrée : connexion refusée "
    "(possible interception)"};

// What bounds a dial or a scan: the whole exchange (TCP connection, handshake,
// authentication) ends by the deadline, or as soon as a stop is requested.
struct Context {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
};

// A stored host key: its type and its wire form (the SSH public-key blob).
struct PublicKey {
  std::string type;
  std::string blob;
};

// The result of a scan: the authorized-keys text ("type base64") and its
// SHA-256 fingerprint.
struct ScannedKey {
  std::string key;
  std::string fingerprint;
};

class Connection;  // internal/sshproxy/connection.h

// An authenticated SSH connection, owned by one caller, who closes it (the
// destructor does too). It carries the shell and the SFTP subsystem; every
// libssh call on it runs under the lock of its Connection.
class Client {
 public:
  explicit Client(std::shared_ptr<Connection> conn);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Cuts the connection without waiting; open shells then fail their pending
  // operations.
  void Close();

  // The shared connection, for the packages that open channels of their own.
  const std::shared_ptr<Connection>& Conn() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

// A one-shot callback that may own move-only state (an Asio completion
// handler, for one). Calling an empty Completion is a fault.
template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Completion> && std::is_invocable_v<F, Args...>)
  Completion(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(Args... args) {
    auto impl = std::move(impl_);
    impl->Call(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void Call(Args... args) override { std::move(fn)(std::move(args)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// One session channel of a client, as two byte streams: Stdout (what the
// target sends; its separate error stream is dropped) and Stdin. Each stream
// allows one operation in flight at a time, and the two may run at once (a
// relay's output task and input task). Every operation is started and
// completed on the channel's executor, which must run one handler at a time
// (a strand, or an io_context run by one thread) and is the same for every
// channel of a connection; completions are called there directly, so they
// must be short and must not throw. Nothing ever waits inside libssh: each
// step is a non-blocking call made when the socket is ready.
//
// A relay drives it so:
// - output task: ReadSome into a buffer of its own; n > 0: send those bytes;
//   n == 0: the remote side ended; an error: the connection is lost. With two
//   buffers the next read can run while the previous bytes go out.
// - input task: Write each message and await it before reading the next one,
//   so that a target that stops reading slows the browser down.
// - end: Close the channel, then the client.
class Channel {
 public:
  // err is null on success; n == 0 without error is the end of the output
  // (the remote side ended).
  using ReadDone = Completion<std::exception_ptr, std::size_t>;
  using WriteDone = Completion<std::exception_ptr>;

  struct State;

  // The bytes are written straight into the caller's buffer, which must stay
  // valid until the completion.
  class Output {
   public:
    explicit Output(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void ReadSome(std::span<char> buf, ReadDone done);

   private:
    std::shared_ptr<State> s_;
  };

  // The completion comes once every byte has been handed to the connection;
  // the data must stay valid until then.
  class Input {
   public:
    explicit Input(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Write(std::span<const char> data, WriteDone done);

   private:
    std::shared_ptr<State> s_;
  };

  explicit Channel(std::shared_ptr<State> s);
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  ~Channel();

  Output Stdout() const { return Output(s_); }
  Input Stdin() const { return Input(s_); }
  // Closes the channel (as soon as the connection is free); pending
  // operations, and an opening still waiting for the target, fail.
  void Close();

 protected:
  std::shared_ptr<State> s_;
};

// One interactive shell on a target: a channel with a pseudo-terminal. The
// remote shell's error output arrives on Stdout, through the terminal.
class Shell : public Channel {
 public:
  using Channel::Channel;
  // Window change: the new size in characters, zero pixel sizes (it never waits).
  void Resize(int cols, int rows);
};

Client Dial(const Context& ctx, std::string_view host, int port, std::string_view host_key,
            std::string_view username, std::string_view password,
            std::string_view private_key, std::string_view passphrase);

// An "xterm-256color" pseudo-terminal of cols × rows characters running the
// user's login shell, driven on ex.
Shell OpenShell(Client& client, int cols, int rows, boost::asio::any_io_executor ex);

// A channel running the target's subsystem name ("sftp"), driven on ex (the
// executor of the connection's other channels). It returns at once; opened is
// called on ex when the target has accepted the subsystem, or with the
// failure (closing the channel meanwhile fails it too). Reads and writes
// wait for the opening.
Channel OpenSubsystem(std::shared_ptr<Connection> conn, std::string subsystem,
                      boost::asio::any_io_executor ex, Completion<std::exception_ptr> opened);

ScannedKey ScanHostKey(const Context& ctx, std::string_view host, int port);

PublicKey ParseHostKey(std::string_view text);

// The SHA-256 fingerprint of a stored host key; empty when it does not parse.
std::string Fingerprint(std::string_view text);

// Throws the reason when the key cannot be used with that passphrase.
void CheckPrivateKey(std::string_view private_key, std::string_view passphrase);

}  // namespace kiv::sshproxy
