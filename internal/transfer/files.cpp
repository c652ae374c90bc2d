/*
 * Takes uploads into a session's folder under a size cap, lists that folder and opens its files
 * for reading. Save makes a temporary file outside the folder, Write claims room before a piece
 * goes to disk, and Finish links the whole file into the folder under an exclusive lock. A
 * session's claimed_ counts the bytes of running and stored uploads, and stored_ those already
 * linked in. The folder's content minus stored_ is what others wrote, so that amount plus claimed_
 * is held against the cap. An Upload dropped before Finish removes its file and gives its claim
 * back.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/transfer/disk_reserve.h"
#include "internal/transfer/transfer.h"
#include "internal/transfer/tree.h"

namespace kiv::transfer {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kMaxPathParts = 32;
constexpr int kMaxCopies = 999;

// Owns one descriptor, with -1 for none; a move or release leaves -1 behind, so that it is closed
// once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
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

// Bytes of the regular files under the folder open as root.
int64_t UsedBytes(int root) {
  int64_t used = 0;
  WalkTree(root, TreeVisitor{
                     .entry = [&](int, const std::string&, const std::string&, const struct stat& st) {
                       if (S_ISREG(st.st_mode)) used += st.st_size;
                     },
                     .leave = nullptr,
                 });
  return used;
}

// The session folder open and flock'ed (LOCK_SH or LOCK_EX).
Fd LockFolder(const std::string& dir, int how) {
  Fd folder(open(dir.c_str(), kDirFlags));
  if (folder.get() < 0) throw Error(dir + " : " + SysError(errno));
  // The lock lasts until the returned Fd closes. A signal may interrupt the wait, which then
  // starts again.
  while (flock(folder.get(), how) != 0) {
    if (errno != EINTR) throw Error(dir + " : " + SysError(errno));
  }
  return folder;
}

// Links the temporary file of size bytes into dir under name or the first
// free "stem (n).ext", and adds size to stored while the folder is locked;
// returns the name used. The RDP bridge grows files in the same folder under
// the same cap: each holds an exclusive flock of the folder while it checks
// the cap and adds to the folder, so that together they never pass it.
// ErrFull when the folder has no room left.
std::string Publish(const std::string& temp, const std::string& dir, const std::string& name,
                    int64_t size, int64_t max, std::atomic<int64_t>& stored) {
  Fd folder = LockFolder(dir, LOCK_EX);
  if (UsedBytes(folder.get()) + size > max) throw Error(ErrFull);
  // "rapport.pdf" splits into "rapport" and ".pdf" and gives "rapport (2).pdf"; without a dot the
  // whole name is the stem.
  size_t dot = name.rfind('.');
  std::string stem = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1; n <= kMaxCopies; ++n) {
    std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext;
    // A hard link fails with EEXIST on a taken name, even one held by a symbolic link, so nothing
    // is overwritten or written through, and testing and taking the name are one step. Both
    // folders must be on one file system.
    if (linkat(AT_FDCWD, temp.c_str(), folder.get(), candidate.c_str(), 0) == 0) {
      stored += size;
      return candidate;
    }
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

Upload Manager::Save(Session& session, std::string_view name, int64_t expected) {
  std::string clean = CleanName(name);
  // Uploads raise stored_ while they hold the folder's lock: under it, the
  // walk and stored_ agree on which uploads are in the folder, so none is
  // counted twice (which refused uploads that had room) or missed.
  int64_t base;
  {
    Fd folder = LockFolder(session.Dir, LOCK_SH);
    // Goes below zero when stored uploads were deleted since: with 900 bytes stored and gone, base
    // is -900 and cancels the 900 still in claimed_.
    base = UsedBytes(folder.get()) - session.stored_.load();
  }
  // A full folder refuses even an upload of unknown size, before a temporary file is made.
  if (base + session.claimed_.load() >= max_bytes_) throw Error(ErrFull);
  std::string temp = base_ + "/.envoi-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw Error("fichier temporaire : " + SysError(errno));
  Upload upload(session, std::move(clean), std::move(temp), fd, base, max_bytes_);
  // On refusal the destructor of upload removes the file and returns the claim. LeavesReserve only
  // looks and holds nothing; Write makes its own claim on the disk for each piece.
  if (expected > 0 && (!upload.Claim(expected) || !LeavesReserve(fd, expected))) throw Error(ErrFull);
  return upload;
}

Upload::Upload(Session& session, std::string name, std::string temp, int fd, int64_t base,
               int64_t max)
    : session_(&session), name_(std::move(name)), temp_(std::move(temp)), fd_(fd), base_(base), max_(max) {}

// The source keeps no descriptor, temporary name or claim, so its destructor undoes nothing.
Upload::Upload(Upload&& other) noexcept
    : session_(other.session_),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, "")),
      fd_(std::exchange(other.fd_, -1)),
      base_(other.base_),
      max_(other.max_),
      claimed_(std::exchange(other.claimed_, 0)),
      size_(other.size_),
      kept_(other.kept_) {}

Upload::~Upload() { Release(); }

bool Upload::Claim(int64_t more) {
  std::atomic<int64_t>& all = session_->claimed_;
  int64_t cur = all.load();
  // A failed exchange reloads cur, so the cap is tested again with what other uploads claimed
  // meanwhile. With a cap of 1048576 and claims of 307200, the third reaches 921600 and the
  // fourth, at 1228800, is refused.
  do {
    if (base_ + cur + more > max_) return false;
  } while (!all.compare_exchange_weak(cur, cur + more));
  claimed_ += more;
  return true;
}

// May run more than once, since each resource is cleared as it is given up. A kept file's claim
// stays, to balance its size in stored_.
void Upload::Release() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (!temp_.empty()) unlink(std::exchange(temp_, "").c_str());
  if (!kept_ && claimed_ > 0) session_->claimed_ -= std::exchange(claimed_, 0);
}

void Upload::Write(std::span<const char> data) {
  if (fd_ < 0) throw Error("envoi déjà terminé");
  // Bytes not covered by earlier claims: after 600 were announced, a first piece of 3 gives -597
  // and claims nothing more.
  int64_t need = size_ + static_cast<int64_t>(data.size()) - claimed_;
  // Held until the function returns, so that other uploads count this piece while it is being
  // written.
  DiskClaim disk(fd_, static_cast<int64_t>(data.size()));
  if ((need > 0 && !Claim(need)) || !disk.ok()) {
    Release();
    throw Error(ErrFull);
  }
  while (!data.empty()) {
    ssize_t w = write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw Error("fichier temporaire : " + SysError(errno));
    data = data.subspan(static_cast<size_t>(w));
    size_ += w;
  }
}

File Upload::Finish() {
  if (fd_ < 0) throw Error("envoi déjà terminé");
  if (close(std::exchange(fd_, -1)) != 0) throw Error("fichier temporaire : " + SysError(errno));
  // If this throws, kept_ is still false, so the destructor removes the temporary file and returns
  // the whole claim.
  std::string final_name = Publish(temp_, session_->Dir, name_, size_, max_, session_->stored_);
  // Room claimed beyond the final size goes back; the rest stays with the file.
  session_->claimed_ -= claimed_ - size_;
  claimed_ = size_;
  kept_ = true;
  // Only the temporary name is left to drop; the link in the folder keeps the data.
  Release();
  return File{final_name, size_, std::chrono::system_clock::now()};
}

OpenedFile Manager::OpenFile(const Session& session, std::string_view path) const {
  // 31 slashes make 32 parts, the most allowed.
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
    // Empty parts come from a leading, trailing or double slash. A NUL would cut the name short in
    // the system calls.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
      throw Error(ErrFileNotFound);
    }
  }

  Fd dir(open(session.Dir.c_str(), kDirFlags));
  if (dir.get() < 0) throw Error(ErrFileNotFound);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each level is opened relative to the one before, so a link in the middle of the path is
    // refused and not followed.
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
  // The entry may have been replaced since the look, so the opened file is tested again;
  // O_NONBLOCK keeps a pipe put there meanwhile from blocking the open.
  if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(ErrFileNotFound);
  }
  return OpenedFile(file.release(), st.st_size, ModTime(st));
}

}  // namespace kiv::transfer
