#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/transfer/transfer.h"
#include "internal/transfer/tree.h"

namespace kiv::transfer {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPathParts = 32;
constexpr int kMaxCopies = 999;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Time ModTime(const struct stat& st) {
  using namespace std::chrono;
  return Time(duration_cast<Time::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// An upload being received in the base folder; removed on every way out
// (once linked into the session folder, the link keeps the content).
class TempFile {
 public:
  explicit TempFile(const std::string& base) : path_(base + "/.envoi-XXXXXX") {
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) throw Error("fichier temporaire : " + SysError(errno));
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }

  void Write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw Error("fichier temporaire : " + SysError(errno));
      data += w;
      n -= static_cast<size_t>(w);
    }
  }

  void Close() {
    if (close(std::exchange(fd_, -1)) != 0) throw Error("fichier temporaire : " + SysError(errno));
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

// The room of a session for one upload: base is the folder's use when the
// upload started, less the uploads stored by then (they count in claimed).
// A whole upload claims its size before it is linked into the folder, and
// gives it back unless kept.
class Claim {
 public:
  Claim(std::atomic<int64_t>& claimed, int64_t base, int64_t max)
      : claimed_(claimed), base_(base), max_(max) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    if (!kept_) claimed_ -= taken_;
  }

  int64_t Room() const { return max_ - base_ - claimed_.load(); }

  bool Take(int64_t size) {
    int64_t cur = claimed_.load();
    do {
      if (base_ + cur + size > max_) return false;
    } while (!claimed_.compare_exchange_weak(cur, cur + size));
    taken_ = size;
    return true;
  }

  void Keep() { kept_ = true; }

 private:
  std::atomic<int64_t>& claimed_;
  const int64_t base_;
  const int64_t max_;
  int64_t taken_ = 0;
  bool kept_ = false;
};

// Links the temporary file into dir under name or the first free
// "stem (n).ext"; returns the name used.
std::string Publish(const std::string& temp, const std::string& dir, const std::string& name) {
  Fd folder(open(dir.c_str(), kDirFlags));
  if (folder.get() < 0) throw Error(dir + " : " + SysError(errno));
  size_t dot = name.rfind('.');
  std::string stem = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1; n <= kMaxCopies; ++n) {
    std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext;
    if (linkat(AT_FDCWD, temp.c_str(), folder.get(), candidate.c_str(), 0) == 0) return candidate;
    if (errno != EEXIST) throw Error(dir + "/" + candidate + " : " + SysError(errno));
  }
  throw Error("trop de fichiers portant ce nom");
}

}  // namespace

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modified_(other.modified_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modified_ = other.modified_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) close(fd_);
}

size_t OpenedFile::ReadAt(uint64_t offset, std::span<char> buf) const {
  while (true) {
    ssize_t n = pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw Error("lecture du fichier : " + SysError(errno));
  }
}

Listing Manager::List(const Session& session) const {
  Fd root(open(session.Dir.c_str(), kDirFlags));
  if (root.get() < 0) throw Error(session.Dir + " : " + SysError(errno));
  Listing out;
  WalkTree(root.get(), TreeVisitor{
                           .entry =
                               [&](int, const std::string&, const std::string& path, const struct stat& st) {
                                 if (!S_ISREG(st.st_mode)) return;
                                 out.Used += st.st_size;
                                 if (out.Files.size() < kMaxListed) {
                                   out.Files.push_back(File{path, st.st_size, ModTime(st)});
                                 }
                               },
                           .leave = nullptr,
                       });
  std::sort(out.Files.begin(), out.Files.end(),
            [](const File& a, const File& b) { return a.Modified > b.Modified; });
  return out;
}

File Manager::Save(Session& session, std::string_view name, const Source& read) {
  std::string clean = CleanName(name);
  // Read before walking: an upload stored during the walk is then counted
  // twice at worst, never missed.
  int64_t stored = session.stored_.load();
  int64_t used = List(session).Used;
  Claim claim(session.claimed_, used - stored, max_bytes_);
  int64_t room = claim.Room();
  if (room <= 0) throw Error(ErrFull);

  TempFile temp(base_);
  std::vector<char> buf(kChunk);
  int64_t size = 0;
  // One byte beyond the room tells a stream that does not fit.
  while (size <= room) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), room + 1 - size));
    size_t n = std::min(read(std::span<char>(buf.data(), want)), want);
    if (n == 0) break;
    temp.Write(buf.data(), n);
    size += static_cast<int64_t>(n);
  }
  if (size > room) throw Error(ErrFull);
  temp.Close();

  // Uploads stored meanwhile may have taken the room.
  if (!claim.Take(size)) throw Error(ErrFull);
  std::string final_name = Publish(temp.path(), session.Dir, clean);
  session.stored_ += size;
  claim.Keep();
  return File{final_name, size, std::chrono::system_clock::now()};
}

OpenedFile Manager::OpenFile(const Session& session, std::string_view path) const {
  if (path.empty() || std::count(path.begin(), path.end(), '/') >= static_cast<long>(kMaxPathParts)) {
    throw Error(ErrFileNotFound);
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
      throw Error(ErrFileNotFound);
    }
  }

  Fd dir(open(session.Dir.c_str(), kDirFlags));
  if (dir.get() < 0) throw Error(ErrFileNotFound);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir.get(), parts[i].c_str(), kDirFlags);
    if (next < 0) throw Error(ErrFileNotFound);
    dir.reset(next);
  }
  // Look before opening: opening a pipe or a device could block or act.
  struct stat st;
  const std::string& last = parts.back();
  if (fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(ErrFileNotFound);
  }
  Fd file(openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(ErrFileNotFound);
  }
  return OpenedFile(file.release(), st.st_size, ModTime(st));
}

}  // namespace kiv::transfer
