// An SFTP version 3 client over the "sftp" subsystem of a connection, driven
// on the executor of the connection's channels without a thread of its own:
// requests are sent as they come (several may wait for their answers at once)
// and no call ever waits inside libssh. A target that leaves a request
// unanswered past the client's limit breaks the client: every request waiting
// on it fails, its channel closes, and the connection's other channels (the
// shell) go on.
//
// Operations may be awaited from any executor; they resume there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/errors.h"
#include "internal/sshproxy/sshproxy.h"

namespace kiv::sshproxy {

class Connection;  // connection.h

inline constexpr kiv::Sentinel ErrSFTPNoSuchFile{"fichier ou dossier introuvable"};
inline constexpr kiv::Sentinel ErrSFTPPermission{"permission refusée sur la cible"};
inline constexpr kiv::Sentinel ErrSFTPTimeout{"la cible ne répond plus (délai dépassé)"};

// Flags of an opening (SSH_FXF_*).
inline constexpr uint32_t kSFTPRead = 0x01;
inline constexpr uint32_t kSFTPWrite = 0x02;
inline constexpr uint32_t kSFTPCreate = 0x08;
inline constexpr uint32_t kSFTPTruncate = 0x10;
inline constexpr uint32_t kSFTPExclusive = 0x20;

// Bytes of data in one read or write request: what every SFTP server takes.
inline constexpr std::size_t kSFTPPiece = 32768;

// The attributes the target sent; absent ones are zero.
struct SFTPAttrs {
  uint64_t size = 0;
  uint32_t permissions = 0;  // with the file type's bits (S_IFMT); 0 when not sent
  uint32_t mtime = 0;        // seconds since 1970

  bool IsDir() const;
  bool IsRegular() const;
  bool IsLink() const;
};

struct SFTPEntry {
  std::string name;
  SFTPAttrs attrs;
};

class SFTPClient : public std::enable_shared_from_this<SFTPClient> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the subsystem on a new channel of conn, driven on ex (the executor
  // of the connection's other channels), and returns at once: requests wait
  // for the opening. limit bounds the opening and each request's answer.
  static std::shared_ptr<SFTPClient> Start(std::shared_ptr<Connection> conn,
                                           boost::asio::any_io_executor ex, Clock::duration limit);
  ~SFTPClient();

  // Resumes once the target has answered the opening; throws its failure.
  boost::asio::awaitable<void> Ready();

  boost::asio::awaitable<std::string> RealPath(std::string path);
  boost::asio::awaitable<SFTPAttrs> Stat(std::string path);   // a final link followed
  boost::asio::awaitable<SFTPAttrs> LStat(std::string path);  // a final link not followed
  // A handle to the file, opened with kSFTP* flags (and those permissions
  // when it is created).
  boost::asio::awaitable<std::string> Open(std::string path, uint32_t flags, uint32_t permissions);
  boost::asio::awaitable<SFTPAttrs> FStat(std::string handle);
  // Closes a file or folder handle; throws when the target refuses it.
  boost::asio::awaitable<void> Close(std::string handle);
  boost::asio::awaitable<std::string> OpenDir(std::string path);
  // The next entries of an open folder; none at its end.
  boost::asio::awaitable<std::vector<SFTPEntry>> ReadDir(std::string handle);
  boost::asio::awaitable<void> Mkdir(std::string path, uint32_t permissions);
  boost::asio::awaitable<void> Remove(std::string path);
  // SFTP version 3 does not rename over an existing file.
  boost::asio::awaitable<void> Rename(std::string from, std::string to);

  // Ends the client: requests waiting and later ones fail with reason.
  void Stop(std::string reason);
  // True once the client failed or was stopped; a new one is needed.
  bool broken() const { return broken_.load(); }

  // One answer: its type and what follows the request id.
  struct Reply {
    uint8_t type = 0;
    std::string body;
  };

 private:
  friend class SFTPWriter;
  friend class SFTPReader;
  struct Private {};

 public:
  SFTPClient(Private, boost::asio::any_io_executor ex, Clock::duration limit);

 private:
  using ReplyDone = Completion<std::exception_ptr, Reply>;

  // Sends one request from any thread: packet holds the request's fields
  // after kHeader bytes of room for its length, type and id. done is called
  // on the client's executor.
  void Send(uint8_t type, std::string packet, ReplyDone done);
  // Sends it and resumes the caller with the answer.
  boost::asio::awaitable<Reply> Call(uint8_t type, std::string packet);

  // Requests sent from other threads, taken on ex_ in one hop.
  struct Request {
    uint8_t type;
    std::string packet;
    ReplyDone done;
  };
  std::mutex inbox_mu_;
  std::vector<Request> inbox_;
  bool inbox_busy_ = false;  // a hop to take them is on its way

  // Everything below runs on ex_.
  void Drain();
  void Opened(std::exception_ptr err);
  void Enqueue(uint8_t type, std::string packet, ReplyDone done);
  void Parse();
  void Flush();
  void StartRead();
  void Received(std::exception_ptr err, std::size_t n);
  void Dispatch(uint8_t type, std::string_view body);
  void Fail(std::exception_ptr err);
  void Arm();
  void Expired();

  const boost::asio::any_io_executor ex_;
  const Clock::duration limit_;
  std::optional<Channel> channel_;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::atomic<bool> broken_{false};
  std::exception_ptr failure_;

  bool ready_ = false;
  Clock::time_point opening_deadline_;
  std::vector<Completion<std::exception_ptr>> ready_waiters_;

  uint32_t next_id_ = 0;
  std::unordered_map<uint32_t, ReplyDone> pending_;
  // Requests sent, oldest first, with their deadlines (some may be answered).
  std::deque<std::pair<uint32_t, Clock::time_point>> deadlines_;
  std::deque<std::pair<uint32_t, std::string>> held_;  // sent once the opening is answered
  std::deque<std::string> out_;
  std::string writing_;  // the bytes of the write in flight
  bool write_busy_ = false;

  std::vector<char> in_;  // answers as they arrive: [head_, tail_)
  std::size_t head_ = 0, tail_ = 0;
  bool reading_ = false;
};

// One file written in order with several pieces waiting for their answers,
// at most window at a time (the memory an upload holds). Used by one
// coroutine at a time.
class SFTPWriter {
 public:
  SFTPWriter(std::shared_ptr<SFTPClient> client, std::string handle, std::size_t window);
  // Adds data at the next offset; it leaves in pieces of kSFTPPiece bytes
  // (the last one shorter), and waits only while window pieces are
  // unanswered. Throws the first failure of an earlier piece.
  boost::asio::awaitable<void> Write(std::span<const char> data);
  // Sends what is left and waits for every answer; throws the first failure.
  boost::asio::awaitable<void> Finish();

 private:
  struct State;
  void SendPiece();

  std::shared_ptr<SFTPClient> client_;
  std::string handle_;
  std::size_t window_;
  uint64_t offset_ = 0;     // of the piece being filled
  std::string packet_;      // the piece being filled, empty when none
  std::size_t data_at_ = 0;  // where its data begins
  std::shared_ptr<State> s_;
};

// One file read with the next pieces asked for ahead of the reader, at most
// window at a time. Used by one coroutine at a time. The handle is closed
// when the reader goes, without waiting for the answer.
class SFTPReader {
 public:
  SFTPReader(std::shared_ptr<SFTPClient> client, std::string handle, std::size_t window);
  ~SFTPReader();
  SFTPReader(const SFTPReader&) = delete;
  SFTPReader& operator=(const SFTPReader&) = delete;

  // The open file's attributes.
  boost::asio::awaitable<SFTPAttrs> Stat();
  // Up to buf.size() bytes from offset; 0 at the end of the file.
  boost::asio::awaitable<std::size_t> ReadAt(uint64_t offset, std::span<char> buf);

 private:
  struct State;
  struct Piece;
  void Ask();

  std::shared_ptr<SFTPClient> client_;
  std::string handle_;
  std::size_t window_;
  uint64_t next_ = 0;  // offset of the next piece to ask for
  bool end_ = false;   // a piece reached the end of the file: ask no further
  std::shared_ptr<State> s_;
};

}  // namespace kiv::sshproxy
