// SFTP version 3 (draft-ietf-secsh-filexfer-02): packets of a 4-byte length,
// a type and, but for the opening's pair, a request id that the answer
// repeats. Everything the client keeps lives on its executor; requests come
// from any thread through a post, answers go back the same way.
#include "internal/sshproxy/sftp.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <iterator>
#include <mutex>

#include "internal/sshproxy/connection.h"

namespace kiv::sshproxy {

namespace asio = boost::asio;

namespace {

enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLStat = 7,
  kFStat = 8,
  kOpenDir = 11,
  kReadDir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRealPath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtendedReply = 201,
};

enum : uint32_t {
  kOK = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kNoSuchPath = 10,
};

enum : uint32_t {
  kAttrSize = 0x1,
  kAttrOwners = 0x2,
  kAttrPermissions = 0x4,
  kAttrTimes = 0x8,
  kAttrExtended = 0x80000000,
};

constexpr uint32_t kVersion3 = 3;
// Length, type and request id.
constexpr std::size_t kHeader = 9;
// The longest answer taken: a server's own limit is 256 KiB (OpenSSH).
constexpr uint32_t kMaxPacket = 1 << 20;
// Room offered to each read of the channel.
constexpr std::size_t kReadRoom = 256 << 10;
// Requests waiting leave together in one write of the channel, up to this.
constexpr std::size_t kMaxJoined = 256 << 10;

[[noreturn]] void Malformed() { throw Error("réponse SFTP invalide"); }

void PutU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

uint32_t U32At(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// A request's packet: room for the header, then its fields.
std::string Packet(std::string_view first, std::size_t more = 0) {
  std::string out;
  out.reserve(kHeader + 4 + first.size() + more);
  out.resize(kHeader);
  PutString(out, first);
  return out;
}

// The fields of an answer, each checked against what is left.
class Fields {
 public:
  explicit Fields(std::string_view b) : b_(b) {}
  bool empty() const { return b_.empty(); }
  uint32_t U32() {
    if (b_.size() < 4) Malformed();
    uint32_t v = U32At(b_.data());
    b_.remove_prefix(4);
    return v;
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return hi << 32 | U32();
  }
  std::string_view String() {
    uint32_t n = U32();
    if (b_.size() < n) Malformed();
    std::string_view s = b_.substr(0, n);
    b_.remove_prefix(n);
    return s;
  }

 private:
  std::string_view b_;
};

SFTPAttrs ReadAttrs(Fields& f) {
  SFTPAttrs a;
  uint32_t flags = f.U32();
  if (flags & kAttrSize) a.size = f.U64();
  if (flags & kAttrOwners) {
    f.U32();
    f.U32();
  }
  if (flags & kAttrPermissions) a.permissions = f.U32();
  if (flags & kAttrTimes) {
    f.U32();
    a.mtime = f.U32();
  }
  if (flags & kAttrExtended) {
    for (uint32_t n = f.U32(); n > 0; --n) {
      f.String();
      f.String();
    }
  }
  return a;
}

std::string_view StatusName(uint32_t code) {
  static constexpr std::string_view kNames[] = {
      "SSH_FX_OK",           "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",
      "SSH_FX_PERMISSION_DENIED", "SSH_FX_FAILURE",  "SSH_FX_BAD_MESSAGE",
      "SSH_FX_NO_CONNECTION", "SSH_FX_CONNECTION_LOST", "SSH_FX_OP_UNSUPPORTED",
      "SSH_FX_INVALID_HANDLE", "SSH_FX_NO_SUCH_PATH", "SSH_FX_FILE_ALREADY_EXISTS",
      "SSH_FX_WRITE_PROTECT", "SSH_FX_NO_MEDIA"};
  return code < std::size(kNames) ? kNames[code] : "SSH_FX_UNKNOWN";
}

// A status answer's code when it is OK or the end of a file; otherwise the
// failure it tells is thrown.
uint32_t StatusCode(const SFTPClient::Reply& r) {
  if (r.type != kStatus) Malformed();
  Fields f(r.body);
  uint32_t code = f.U32();
  if (code == kOK || code == kEOF) return code;
  if (code == kNoSuchFile || code == kNoSuchPath) throw Error(ErrSFTPNoSuchFile);
  if (code == kPermissionDenied) throw Error(ErrSFTPPermission);
  // Servers of old drafts may leave the message out.
  std::string_view message = f.empty() ? std::string_view() : f.String();
  std::string name(StatusName(code));
  throw Error(message.empty() ? name : std::string(message) + " (" + name + ")");
}

// The answer of type want, or the failure its status tells.
Fields Expect(const SFTPClient::Reply& r, uint8_t want) {
  if (r.type == want) return Fields(r.body);
  if (StatusCode(r) == kEOF) throw Error(std::string(StatusName(kEOF)));
  Malformed();
}

void ExpectOK(const SFTPClient::Reply& r) {
  if (StatusCode(r) == kEOF) throw Error(std::string(StatusName(kEOF)));
}

// An awaiting coroutine's handler as a completion that resumes it on its own
// executor.
template <class Handler>
auto PostBack(Handler h) {
  return [h = std::move(h)](auto... args) mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
  };
}

}  // namespace

bool SFTPAttrs::IsDir() const { return (permissions & S_IFMT) == S_IFDIR; }
bool SFTPAttrs::IsRegular() const { return (permissions & S_IFMT) == S_IFREG; }
bool SFTPAttrs::IsLink() const { return (permissions & S_IFMT) == S_IFLNK; }

SFTPClient::SFTPClient(Private, asio::any_io_executor ex, Clock::duration limit)
    : ex_(ex), limit_(limit), timer_(ex), in_(kReadRoom) {}

SFTPClient::~SFTPClient() = default;

std::shared_ptr<SFTPClient> SFTPClient::Start(std::shared_ptr<Connection> conn,
                                              asio::any_io_executor ex, Clock::duration limit) {
  auto c = std::make_shared<SFTPClient>(Private{}, ex, limit);
  asio::dispatch(ex, [c, conn = std::move(conn)]() mutable {
    c->opening_deadline_ = Clock::now() + c->limit_;
    std::weak_ptr<SFTPClient> weak = c;
    try {
      c->channel_.emplace(OpenSubsystem(std::move(conn), "sftp", c->ex_, [weak](std::exception_ptr err) {
        if (auto self = weak.lock()) self->Opened(err);
      }));
    } catch (...) {
      c->Fail(std::current_exception());
      return;
    }
    c->Arm();
  });
  return c;
}

void SFTPClient::Opened(std::exception_ptr err) {
  if (err) return Fail(err);
  if (failure_) return;
  std::string init;
  PutU32(init, 5);
  init.push_back(static_cast<char>(kInit));
  PutU32(init, kVersion3);
  out_.push_back(std::move(init));
  Flush();
  StartRead();
}

void SFTPClient::Send(uint8_t type, std::string packet, ReplyDone done) {
  bool idle;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(Request{type, std::move(packet), std::move(done)});
    idle = !inbox_busy_;
    inbox_busy_ = true;
  }
  // One hop for all the requests that come meanwhile.
  if (idle) asio::dispatch(ex_, [self = shared_from_this()] { self->Drain(); });
}

void SFTPClient::Drain() {
  std::vector<Request> batch;
  {
    std::lock_guard lock(inbox_mu_);
    batch.swap(inbox_);
    inbox_busy_ = false;
  }
  for (Request& r : batch) Enqueue(r.type, std::move(r.packet), std::move(r.done));
  Flush();
  Arm();
}

void SFTPClient::Enqueue(uint8_t type, std::string packet, ReplyDone done) {
  if (failure_) return done(failure_, Reply{});
  uint32_t id = ++next_id_;
  std::string head;
  PutU32(head, static_cast<uint32_t>(packet.size() - 4));
  head.push_back(static_cast<char>(type));
  PutU32(head, id);
  std::memcpy(packet.data(), head.data(), kHeader);
  pending_.emplace(id, std::move(done));
  if (!ready_) {
    held_.emplace_back(id, std::move(packet));
    return;
  }
  deadlines_.emplace_back(id, Clock::now() + limit_);
  out_.push_back(std::move(packet));
}

void SFTPClient::Flush() {
  if (write_busy_ || out_.empty() || failure_) return;
  writing_ = std::move(out_.front());
  out_.pop_front();
  if (!out_.empty() && writing_.size() < kMaxJoined) {
    writing_.reserve(kMaxJoined + kSFTPPiece + 64);
    while (!out_.empty() && writing_.size() < kMaxJoined) {
      writing_ += out_.front();
      out_.pop_front();
    }
  }
  write_busy_ = true;
  channel_->Stdin().Write(writing_, [self = shared_from_this()](std::exception_ptr err) {
    self->write_busy_ = false;
    if (err) return self->Fail(std::make_exception_ptr(Error("session SFTP interrompue : " + Message(err))));
    self->Flush();
  });
}

void SFTPClient::StartRead() {
  if (reading_ || failure_) return;
  if (head_ == tail_) head_ = tail_ = 0;
  // Room for a read, and for the whole packet begun (Parse checked its length).
  auto need = [&] {
    std::size_t n = tail_ + kReadRoom;
    if (tail_ - head_ >= 4) n = std::max<std::size_t>(n, head_ + 4 + U32At(in_.data() + head_));
    return n;
  };
  if (head_ > 0 && need() > in_.size()) {
    std::memmove(in_.data(), in_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  if (need() > in_.size()) in_.resize(need());
  reading_ = true;
  channel_->Stdout().ReadSome({in_.data() + tail_, in_.size() - tail_},
                              [self = shared_from_this()](std::exception_ptr err, std::size_t n) {
                                self->Received(err, n);
                              });
}

void SFTPClient::Received(std::exception_ptr err, std::size_t n) {
  reading_ = false;
  if (err) return Fail(std::make_exception_ptr(Error("session SFTP interrompue : " + Message(err))));
  if (n == 0) return Fail(std::make_exception_ptr(Error("la cible a fermé la session SFTP")));
  tail_ += n;
  Parse();
  StartRead();
}

void SFTPClient::Parse() {
  while (!failure_ && tail_ - head_ >= 4) {
    uint32_t len = U32At(in_.data() + head_);
    if (len == 0 || len > kMaxPacket) {
      return Fail(std::make_exception_ptr(Error("réponse SFTP invalide")));
    }
    if (tail_ - head_ < 4 + std::size_t{len}) return;
    auto type = static_cast<uint8_t>(in_[head_ + 4]);
    std::string_view body(in_.data() + head_ + 5, len - 1);
    head_ += 4 + std::size_t{len};
    Dispatch(type, body);
  }
}

void SFTPClient::Dispatch(uint8_t type, std::string_view body) {
  if (!ready_) {
    uint32_t version = 0;
    try {
      if (type != kVersion) Malformed();
      version = Fields(body).U32();
    } catch (...) {
      return Fail(std::current_exception());
    }
    if (version < kVersion3) {
      return Fail(std::make_exception_ptr(
          Error("version SFTP " + std::to_string(version) + " non prise en charge")));
    }
    ready_ = true;
    for (auto& [id, packet] : held_) {
      deadlines_.emplace_back(id, Clock::now() + limit_);
      out_.push_back(std::move(packet));
    }
    held_.clear();
    auto waiters = std::move(ready_waiters_);
    ready_waiters_.clear();
    for (auto& w : waiters) w(nullptr);
    Flush();
    return Arm();
  }
  bool answer = (type >= kStatus && type <= kAttrs) || type == kExtendedReply;
  if (!answer || body.size() < 4) return Fail(std::make_exception_ptr(Error("réponse SFTP invalide")));
  auto it = pending_.find(U32At(body.data()));
  if (it == pending_.end()) return;  // an answer to nothing asked
  ReplyDone done = std::move(it->second);
  pending_.erase(it);
  while (!deadlines_.empty() && !pending_.contains(deadlines_.front().first)) deadlines_.pop_front();
  done(nullptr, Reply{type, std::string(body.substr(4))});
}

void SFTPClient::Fail(std::exception_ptr err) {
  if (failure_) return;
  failure_ = err;
  broken_ = true;
  timer_.cancel();
  if (channel_) channel_->Close();
  auto pending = std::move(pending_);
  pending_.clear();
  deadlines_.clear();
  held_.clear();
  out_.clear();
  auto waiters = std::move(ready_waiters_);
  ready_waiters_.clear();
  for (auto& w : waiters) w(err);
  for (auto& [id, done] : pending) done(err, Reply{});
}

// The timer waits for the earliest deadline: the opening's, then the oldest
// unanswered request's.
void SFTPClient::Arm() {
  if (failure_ || timer_armed_) return;
  Clock::time_point when = opening_deadline_;
  if (ready_) {
    while (!deadlines_.empty() && !pending_.contains(deadlines_.front().first)) deadlines_.pop_front();
    if (deadlines_.empty()) return;
    when = deadlines_.front().second;
  }
  timer_armed_ = true;
  timer_.expires_at(when);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->timer_armed_ = false;
    if (!ec) self->Expired();
  });
}

void SFTPClient::Expired() {
  if (failure_) return;
  Clock::time_point now = Clock::now();
  bool late = !ready_ && now >= opening_deadline_;
  if (ready_) {
    while (!deadlines_.empty() && !pending_.contains(deadlines_.front().first)) deadlines_.pop_front();
    late = !deadlines_.empty() && now >= deadlines_.front().second;
  }
  if (late) return Fail(std::make_exception_ptr(Error(ErrSFTPTimeout)));
  Arm();
}

void SFTPClient::Stop(std::string reason) {
  asio::dispatch(ex_, [self = shared_from_this(), reason = std::move(reason)] {
    self->Fail(std::make_exception_ptr(Error(reason)));
  });
}

// Not coroutines: the operation's lambda must not be a temporary of a
// co_await expression (GCC 12 copies such a temporary's captures bytewise
// into the coroutine's frame).
asio::awaitable<void> SFTPClient::Ready() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [self = shared_from_this()](auto handler) {
        asio::dispatch(self->ex_, [self, h = std::move(handler)]() mutable {
          Completion<std::exception_ptr> done = PostBack(std::move(h));
          if (self->failure_) return done(self->failure_);
          if (self->ready_) return done(nullptr);
          self->ready_waiters_.push_back(std::move(done));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<SFTPClient::Reply> SFTPClient::Call(uint8_t type, std::string packet) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Reply)>(
      [self = shared_from_this(), type, packet = std::move(packet)](auto handler) mutable {
        self->Send(type, std::move(packet), PostBack(std::move(handler)));
      },
      asio::use_awaitable);
}

asio::awaitable<std::string> SFTPClient::RealPath(std::string path) {
  Reply r = co_await Call(kRealPath, Packet(path));
  Fields f = Expect(r, kName);
  if (f.U32() == 0) Malformed();
  co_return std::string(f.String());
}

asio::awaitable<SFTPAttrs> SFTPClient::Stat(std::string path) {
  Reply r = co_await Call(kStat, Packet(path));
  Fields f = Expect(r, kAttrs);
  co_return ReadAttrs(f);
}

asio::awaitable<SFTPAttrs> SFTPClient::LStat(std::string path) {
  Reply r = co_await Call(kLStat, Packet(path));
  Fields f = Expect(r, kAttrs);
  co_return ReadAttrs(f);
}

asio::awaitable<std::string> SFTPClient::Open(std::string path, uint32_t flags, uint32_t permissions) {
  std::string packet = Packet(path, 16);
  PutU32(packet, flags);
  PutU32(packet, kAttrPermissions);
  PutU32(packet, permissions);
  Reply r = co_await Call(kOpen, std::move(packet));
  Fields f = Expect(r, kHandle);
  co_return std::string(f.String());
}

asio::awaitable<SFTPAttrs> SFTPClient::FStat(std::string handle) {
  Reply r = co_await Call(kFStat, Packet(handle));
  Fields f = Expect(r, kAttrs);
  co_return ReadAttrs(f);
}

asio::awaitable<void> SFTPClient::Close(std::string handle) {
  ExpectOK(co_await Call(kClose, Packet(handle)));
}

asio::awaitable<std::string> SFTPClient::OpenDir(std::string path) {
  Reply r = co_await Call(kOpenDir, Packet(path));
  Fields f = Expect(r, kHandle);
  co_return std::string(f.String());
}

asio::awaitable<std::vector<SFTPEntry>> SFTPClient::ReadDir(std::string handle) {
  Reply r = co_await Call(kReadDir, Packet(handle));
  std::vector<SFTPEntry> entries;
  if (r.type == kStatus && StatusCode(r) == kEOF) co_return entries;
  Fields f = Expect(r, kName);
  uint32_t n = f.U32();
  for (uint32_t i = 0; i < n; ++i) {
    SFTPEntry e;
    e.name = f.String();
    f.String();  // the long form, as ls -l would print it
    e.attrs = ReadAttrs(f);
    entries.push_back(std::move(e));
  }
  co_return entries;
}

asio::awaitable<void> SFTPClient::Mkdir(std::string path, uint32_t permissions) {
  std::string packet = Packet(path, 8);
  PutU32(packet, kAttrPermissions);
  PutU32(packet, permissions);
  ExpectOK(co_await Call(kMkdir, std::move(packet)));
}

asio::awaitable<void> SFTPClient::Remove(std::string path) {
  ExpectOK(co_await Call(kRemove, Packet(path)));
}

asio::awaitable<void> SFTPClient::Rename(std::string from, std::string to) {
  std::string packet = Packet(from, 4 + to.size());
  PutString(packet, to);
  ExpectOK(co_await Call(kRename, std::move(packet)));
}

// Answers of the pieces in flight come on the client's executor; the reader
// or writer waits on its own, woken through its timer only when the answer
// it waits for has come, so that a transfer costs few hops between the two.
struct SFTPWriter::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  // On the client's executor.
  void Answered(std::exception_ptr err) {
    bool wake_up = false;
    {
      std::lock_guard lock(mu);
      --unanswered;
      if (err && !failure) failure = err;
      if (waiting && (unanswered <= resume_at || failure)) {
        waiting = false;
        wake_up = true;
      }
    }
    if (wake_up) asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }

  // On the writer's executor: once fewer than below pieces are unanswered,
  // having waited when it must until resume are; throws a piece's failure.
  asio::awaitable<void> Until(std::size_t below, std::size_t resume) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (failure) std::rethrow_exception(failure);
        if (unanswered < below) co_return;
        waiting = true;
        resume_at = resume;
      }
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      below = resume + 1;
    }
  }

  asio::steady_timer wake;
  std::mutex mu;
  std::size_t unanswered = 0;
  std::size_t resume_at = 0;
  bool waiting = false;
  std::exception_ptr failure;
};

SFTPWriter::SFTPWriter(std::shared_ptr<SFTPClient> client, std::string handle, std::size_t window)
    : client_(std::move(client)), handle_(std::move(handle)), window_(std::max<std::size_t>(window, 1)) {}

asio::awaitable<void> SFTPWriter::Write(std::span<const char> data) {
  if (!s_) s_ = std::make_shared<State>(co_await asio::this_coro::executor);
  while (!data.empty()) {
    if (packet_.empty()) {
      // A full window waits until half of it is answered.
      co_await s_->Until(window_, window_ / 2);
      packet_ = Packet(handle_, 12 + kSFTPPiece);
      PutU64(packet_, offset_);
      PutU32(packet_, 0);  // the data's length, once known
      data_at_ = packet_.size();
    }
    std::size_t n = std::min(data.size(), kSFTPPiece - (packet_.size() - data_at_));
    packet_.append(data.data(), n);
    data = data.subspan(n);
    if (packet_.size() - data_at_ == kSFTPPiece) SendPiece();
  }
}

void SFTPWriter::SendPiece() {
  std::size_t n = packet_.size() - data_at_;
  std::string length;
  PutU32(length, static_cast<uint32_t>(n));
  std::memcpy(packet_.data() + data_at_ - 4, length.data(), 4);
  {
    std::lock_guard lock(s_->mu);
    ++s_->unanswered;
  }
  client_->Send(kWrite, std::move(packet_), [s = s_](std::exception_ptr err, SFTPClient::Reply r) {
    if (!err) {
      try {
        ExpectOK(r);
      } catch (...) {
        err = std::current_exception();
      }
    }
    s->Answered(err);
  });
  packet_.clear();
  offset_ += n;
}

asio::awaitable<void> SFTPWriter::Finish() {
  if (!s_) co_return;
  if (!packet_.empty()) SendPiece();
  co_await s_->Until(1, 0);
}

// One piece asked for: [offset, offset + left()) once answered, its bytes
// kept in the answer they came in (bytes from at); an empty answer is the end
// of the file. The answer's fields are written under the reader's lock, once.
struct SFTPReader::Piece {
  uint64_t offset = 0;
  bool answered = false;
  std::exception_ptr failure;
  std::string bytes;
  std::size_t at = 0;

  std::size_t left() const { return bytes.size() - at; }
};

struct SFTPReader::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  // On the client's executor.
  void Answered(Piece& p, std::exception_ptr err, std::string bytes, std::size_t at) {
    bool wake_up;
    {
      std::lock_guard lock(mu);
      p.answered = true;
      p.failure = err;
      p.bytes = std::move(bytes);
      p.at = at;
      wake_up = awaited == &p;
      if (wake_up) awaited = nullptr;
    }
    if (wake_up) asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }

  bool IsAnswered(const Piece& p) {
    std::lock_guard lock(mu);
    return p.answered;
  }

  // On the reader's executor, until p is answered.
  asio::awaitable<void> Until(const Piece& p) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (p.answered) co_return;
        awaited = &p;
      }
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::steady_timer wake;
  std::mutex mu;
  const Piece* awaited = nullptr;
  std::deque<std::shared_ptr<Piece>> pieces;  // in file order from the reader's offset
};

SFTPReader::SFTPReader(std::shared_ptr<SFTPClient> client, std::string handle, std::size_t window)
    : client_(std::move(client)), handle_(std::move(handle)), window_(std::max<std::size_t>(window, 1)) {}

SFTPReader::~SFTPReader() {
  client_->Send(kClose, Packet(handle_), [](std::exception_ptr, SFTPClient::Reply) {});
}

asio::awaitable<SFTPAttrs> SFTPReader::Stat() { co_return co_await client_->FStat(handle_); }

void SFTPReader::Ask() {
  while (!end_ && s_->pieces.size() < window_) {
    auto piece = std::make_shared<Piece>();
    piece->offset = next_;
    std::string packet = Packet(handle_, 12);
    PutU64(packet, next_);
    PutU32(packet, static_cast<uint32_t>(kSFTPPiece));
    client_->Send(kRead, std::move(packet), [s = s_, piece](std::exception_ptr err, SFTPClient::Reply r) {
      std::string bytes;
      std::size_t at = 0;
      if (!err) {
        try {
          // The end of the file answers a status, without data.
          if (r.type == kData || StatusCode(r) != kEOF) {
            std::string_view data = Expect(r, kData).String();
            if (data.size() > kSFTPPiece) Malformed();
            // The data stays in the answer: no copy on the way to the reader.
            at = static_cast<std::size_t>(data.data() - r.body.data());
            bytes = std::move(r.body);
            bytes.resize(at + data.size());
          }
        } catch (...) {
          err = std::current_exception();
        }
      }
      s->Answered(*piece, err, std::move(bytes), at);
    });
    s_->pieces.push_back(std::move(piece));
    next_ += kSFTPPiece;
  }
}

asio::awaitable<std::size_t> SFTPReader::ReadAt(uint64_t offset, std::span<char> buf) {
  if (!s_) s_ = std::make_shared<State>(co_await asio::this_coro::executor);
  auto& pieces = s_->pieces;
  // Another offset than the one that follows: what was asked ahead is dropped.
  if (pieces.empty() || pieces.front()->offset != offset) {
    pieces.clear();
    next_ = offset;
    end_ = false;
  }
  // A reader that must wait waits for as many pieces as fill buf (they come
  // in order), so that it is woken once for them all.
  Ask();
  if (!pieces.empty() && !s_->IsAnswered(*pieces.front())) {
    std::size_t wanted = std::min(pieces.size(), (buf.size() + kSFTPPiece - 1) / kSFTPPiece);
    std::shared_ptr<Piece> last = pieces[wanted - 1];
    co_await s_->Until(*last);
  }
  std::size_t got = 0;
  while (got < buf.size()) {
    Ask();
    if (pieces.empty()) break;
    std::shared_ptr<Piece> p = pieces.front();
    if (got > 0 && !s_->IsAnswered(*p)) break;
    co_await s_->Until(*p);
    if (p->failure) {
      if (got > 0) break;
      std::rethrow_exception(p->failure);
    }
    if (p->left() == 0) {
      pieces.clear();
      end_ = true;
      break;
    }
    std::size_t n = std::min(buf.size() - got, p->left());
    std::memcpy(buf.data() + got, p->bytes.data() + p->at, n);
    got += n;
    p->at += n;
    p->offset += n;
    if (p->left() > 0) break;
    pieces.pop_front();
    // A short answer leaves a gap: what follows it is asked for again.
    if (!pieces.empty() && pieces.front()->offset != p->offset) {
      pieces.clear();
      next_ = p->offset;
    }
  }
  co_return got;
}

}  // namespace kiv::sshproxy
