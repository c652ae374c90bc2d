#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/recording/format.h"
#include "internal/recording/recording.h"

namespace kiv::recording {
namespace {

// Bounds each read of a damaged or hostile length prefix.
constexpr uint32_t kMaxSealedChunk = 1048576;

Error Invalid() { return Error("fichier d'enregistrement invalide"); }
Error BadLength() { return Error("bloc d'enregistrement invalide"); }
Error Unreadable(uint64_t i) {
  return Error("bloc " + std::to_string(i) + " illisible : enregistrement altéré ou mauvaise clé");
}
Error AfterEnd() { return Error("données inattendues après la fin de l'enregistrement"); }
Error Undecodable() { return Error("enregistrement illisible : données compressées invalides"); }

// Reads up to n bytes at off; fewer only at the end of the file.
size_t ReadAt(int fd, uint64_t off, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("lecture de l'enregistrement : " + SysError(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

uint32_t BigEndian(const unsigned char* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

struct Reader::Impl {
  Impl(int64_t id, const secure::Box& box) : id(id), box(box) {}
  ~Impl() {
    if (inflating) inflateEnd(&zs);
    if (fd >= 0) close(fd);
  }

  int fd = -1;
  int64_t id;
  secure::Box box;
  uint64_t chunks = 0;  // whole chunks found at opening; later appends are not read
  bool complete = false;
  uint64_t next = 0;                 // index of the next chunk to load
  uint64_t pos = kSignature.size();  // its offset
  std::string sealed, plain;         // the chunk being decompressed
  z_stream zs{};
  bool inflating = false;
  bool ended = false;
  std::exception_ptr failed;

  // Reads chunk next, or throws when it is no longer whole as found at opening
  // (the file was cut while being read).
  void ReadChunk() {
    unsigned char head[4];
    if (ReadAt(fd, pos, head, 4) != 4) throw Error("enregistrement raccourci pendant sa lecture");
    uint32_t len = BigEndian(head);
    if (len > kMaxSealedChunk) throw BadLength();
    sealed.resize(len);
    if (ReadAt(fd, pos + 4, sealed.data(), len) != len) {
      throw Error("enregistrement raccourci pendant sa lecture");
    }
  }

  // Opens the sealed chunk under the context it should have; a non-final
  // chunk that opens as final means a complete recording with data after it.
  void OpenChunk(bool last) {
    if (last) {
      try {
        plain = box.Open(sealed, ChunkContext(id, next, complete));
      } catch (const Error&) {
        throw Unreadable(next);
      }
      return;
    }
    try {
      plain = box.Open(sealed, ChunkContext(id, next, false));
      return;
    } catch (const Error&) {
    }
    try {
      box.Open(sealed, ChunkContext(id, next, true));
    } catch (const Error&) {
      throw Unreadable(next);
    }
    throw AfterEnd();
  }

  void LoadNext() {
    ReadChunk();
    OpenChunk(next + 1 == chunks);
    pos += 4 + sealed.size();
    ++next;
    zs.next_in = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
  }

  size_t Fill(std::span<char> out) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
    uInt room = zs.avail_out;
    while (zs.avail_out > 0 && !ended) {
      if (zs.avail_in == 0) {
        if (next < chunks) {
          LoadNext();
          continue;
        }
        // A cut-off stream ends with its last sealed chunk.
        ended = true;
        if (complete) throw Error("enregistrement illisible : flux compressé tronqué");
        break;
      }
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
        if (zs.avail_in > 0 || next < chunks) throw Undecodable();
      } else if (rc != Z_OK) {
        ended = true;
        if (complete) throw Undecodable();
      }
    }
    return room - zs.avail_out;
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::exception_ptr Reader::Status() const {
  if (impl_->complete) return nullptr;
  return std::make_exception_ptr(Error(ErrIncomplete));
}

size_t Reader::Read(std::span<char> out) {
  Impl& r = *impl_;
  if (r.failed) std::rethrow_exception(r.failed);
  if (out.empty()) return 0;
  try {
    return r.Fill(out);
  } catch (...) {
    r.failed = std::current_exception();
    throw;
  }
}

Reader Reader::Open(const std::string& path, int64_t id, const secure::Box& box) {
  auto r = std::make_unique<Impl>(id, box);
  r->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r->fd < 0) throw Error("ouverture de " + path + " : " + SysError(errno));
  struct stat st;
  if (fstat(r->fd, &st) != 0) throw Error("lecture de l'enregistrement : " + SysError(errno));
  // A session still being recorded grows the file: only what is here now is read.
  uint64_t size = static_cast<uint64_t>(st.st_size);

  char sig[kSignature.size()];
  if (ReadAt(r->fd, 0, sig, sizeof sig) != sizeof sig ||
      std::string_view(sig, sizeof sig) != kSignature) {
    throw Invalid();
  }

  // The chunks are found from their length prefixes alone.
  enum { kAtEnd, kCut, kBadLength } end;
  uint64_t pos = kSignature.size(), last = pos;
  for (;;) {
    if (pos == size) {
      end = kAtEnd;
      break;
    }
    unsigned char head[4];
    if (size - pos < 4 || ReadAt(r->fd, pos, head, 4) != 4) {
      end = kCut;
      break;
    }
    uint32_t len = BigEndian(head);
    if (len > kMaxSealedChunk) {
      end = kBadLength;
      break;
    }
    if (size - pos - 4 < len) {
      end = kCut;
      break;
    }
    last = pos;
    pos += 4 + uint64_t(len);
    ++r->chunks;
  }

  if (r->chunks > 0) {
    // The last whole chunk tells whether the session ended normally.
    r->pos = last;
    r->next = r->chunks - 1;
    r->ReadChunk();
    try {
      r->box.Open(r->sealed, ChunkContext(id, r->next, false));
    } catch (const Error&) {
      try {
        r->box.Open(r->sealed, ChunkContext(id, r->next, true));
      } catch (const Error&) {
        throw Unreadable(r->next);
      }
      if (end != kAtEnd) throw AfterEnd();
      r->complete = true;
    }
    r->pos = kSignature.size();
    r->next = 0;
  }
  if (end == kBadLength) throw BadLength();

  if (inflateInit2(&r->zs, 15 + 16) != Z_OK) {
    throw Error("décompression de l'enregistrement impossible");
  }
  r->inflating = true;
  return Reader(std::move(r));
}

}  // namespace kiv::recording
