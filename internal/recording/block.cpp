#include "internal/recording/block.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/base/errors.h"
#include "internal/recording/literals.h"

namespace kiv::recording {
namespace {

// Deflate at the default level spends most of its time searching for
// repeats; on text that has none (a noisy screen, random base64) the search
// finds nothing and what it writes is Huffman codes of single bytes, or stored
// blocks where even those do not help. So each slice of a block is looked
// at first: with repeats it is deflated at the default level, without them
// it is coded as that level would code it, without the search.
constexpr size_t kSlice = 32768;

// Share of a slice that repeats must cover for the search to be worth it.
constexpr double kRepeatsWorthSearching = 0.02;
// Above this many bits per byte, Huffman codes gain less than 0.6 %.
constexpr double kIncompressible = 7.95;

// Shannon entropy of a text of size bytes, in bits per byte.
double Entropy(const ByteCounts& counts, size_t size) {
  double bits = 0;
  for (uint32_t n : counts) {
    if (n != 0) bits -= n * std::log2(static_cast<double>(n) / size);
  }
  return bits / size;
}

// Finds the repeats of 8 bytes or more that deflate could refer back to, with
// one hash of 4 bytes per position in place of deflate's chains: a cheap
// lower bound of what its search would find. Every position goes into the
// table but only every fourth is looked up, which still meets any repeat of
// 7 bytes or more (one of its first four positions is looked up, and its
// source went in); a repeat met is then followed back to its start.
class Repeats {
 public:
  // Starts a block: text follows dict, whose repeats count.
  void Start(std::string_view dict, std::string_view text) {
    all_.assign(dict);
    all_.append(text);
    base_ = dict.size();
    std::fill(std::begin(table_), std::end(table_), kNone);
    size_t i = 0;
    for (; i + 8 <= base_; i += 4) Put4(i, Load8(i));
    for (; i + 4 <= base_; ++i) table_[Hash(Load4(i))] = static_cast<uint32_t>(i);
  }

  // The text before the block and the block's, one after the other.
  std::string_view all() const { return all_; }

  // Share of text's bytes [at, at + n) covered by repeats.
  double Share(size_t at, size_t n) {
    size_t covered = 0;
    const size_t begin = base_ + at, end = begin + n;
    size_t counted = begin;  // where the last repeat counted ended
    for (size_t i = begin; i + 8 <= end;) {
      uint64_t w = Load8(i);
      uint32_t v = static_cast<uint32_t>(w);
      size_t from = table_[Hash(v)];
      Put4(i, w);
      if (from != kNone && i - from <= kReach && Load4(from) == v) {
        size_t len = 4;
        while (i + len < end && len < 258 && all_[from + len] == all_[i + len]) ++len;
        size_t back = 0;
        while (back < 3 && i - back > counted && from - back > 0 &&
               all_[from - back - 1] == all_[i - back - 1]) {
          ++back;
        }
        if (len + back >= 8) {
          covered += len + back;
          i += len;
          counted = i;
          continue;
        }
      }
      i += 4;
    }
    return n == 0 ? 1 : static_cast<double>(covered) / n;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // How far back deflate may refer (its window less its look-ahead).
  static constexpr size_t kReach = kWindow - 262;
  // A table that stays in the first-level cache.
  static constexpr int kBits = 12;

  uint32_t Load4(size_t i) const {
    uint32_t v;
    std::memcpy(&v, all_.data() + i, 4);
    return v;
  }
  uint64_t Load8(size_t i) const {
    uint64_t v;
    std::memcpy(&v, all_.data() + i, 8);
    return v;
  }
  static size_t Hash(uint32_t v) { return (v * 2654435761u) >> (32 - kBits); }

  // Puts positions i to i + 3, whose bytes start w (little-endian).
  void Put4(size_t i, uint64_t w) {
    for (int k = 0; k < 4; ++k) table_[Hash(static_cast<uint32_t>(w >> (8 * k)))] = static_cast<uint32_t>(i + k);
  }

  std::string all_;
  size_t base_ = 0;
  uint32_t table_[1 << kBits];
};

// One compressor per thread, reset for every block: its state (a few hundred
// KiB) is not kept per recording.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Slices with repeats go through zlib, primed with the text before them;
  // the others are coded here. Neighbours coded alike go as one piece, and
  // zlib's pieces end with a sync flush, so that pieces join on byte
  // boundaries.
  std::string Run(std::string_view text, std::string_view dict, bool last) {
    std::string out;
    repeats_.Start(dict, text);
    Coding kind = Coding::Deflate;
    size_t from = 0;  // where the piece of this kind began
    ByteCounts piece{};  // byte counts of a piece of literals
    for (size_t at = 0; at < text.size(); at += kSlice) {
      std::string_view slice = text.substr(at, kSlice);
      Coding k = Coding::Deflate;
      ByteCounts counts;
      if (repeats_.Share(at, slice.size()) < kRepeatsWorthSearching) {
        counts = CountBytes(slice);
        k = Entropy(counts, slice.size()) >= kIncompressible ? Coding::Stored : Coding::Literals;
      }
      if (k != kind && at > from) {
        Code(out, kind, text, dict.size(), from, at, piece);
        from = at;
        piece.fill(0);
      }
      kind = k;
      if (k == Coding::Literals) {
        for (int c = 0; c < 256; ++c) piece[c] += counts[c];
      }
    }
    if (text.size() > from) Code(out, kind, text, dict.size(), from, text.size(), piece);
    if (text.empty() && !last) AppendStored(out, {});
    if (last) AppendStreamEnd(out);
    return out;
  }

 private:
  enum class Coding { Deflate, Literals, Stored };

  // Codes text[from, to) onto out; the dictionary is dict_size bytes long;
  // counts are the piece's byte counts when it is coded as literals.
  void Code(std::string& out, Coding kind, std::string_view text, size_t dict_size, size_t from,
            size_t to, const ByteCounts& counts) {
    std::string_view piece = text.substr(from, to - from);
    switch (kind) {
      case Coding::Deflate: {
        size_t end = dict_size + from;
        size_t start = end > kWindow ? end - kWindow : 0;
        Prime(repeats_.all().substr(start, end - start));
        Feed(out, piece, Z_SYNC_FLUSH);
        break;
      }
      case Coding::Literals:
        AppendLiterals(out, piece, counts);
        break;
      case Coding::Stored:
        AppendStored(out, piece);
        break;
    }
  }

  [[noreturn]] static void Fail() { throw Error("compression de l'enregistrement impossible"); }

  void Prime(std::string_view window) {
    if (!ok_ || deflateReset(&z_) != Z_OK) Fail();
    if (!window.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(window.data()),
                             static_cast<uInt>(window.size())) != Z_OK) {
      Fail();
    }
  }

  // Deflates all of input into out, then flushes as asked.
  void Feed(std::string& out, std::string_view input, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    char buf[65536];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      if (deflate(&z_, flush) == Z_STREAM_ERROR) Fail();
      out.append(buf, sizeof buf - z_.avail_out);
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
  }

  z_stream z_{};
  bool ok_ = false;
  Repeats repeats_;
};

}  // namespace

Compressed CompressBlock(std::string_view text, std::string_view dict, bool last) {
  thread_local Deflater deflater;
  Compressed c;
  c.data = deflater.Run(text, dict.substr(dict.size() > kWindow ? dict.size() - kWindow : 0), last);
  c.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  return c;
}

std::string_view GzipHeader() {
  // Magic, deflate, no flags, no time, no extra flags at the default level, Unix.
  static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  return std::string_view(kHeader, sizeof kHeader);
}

void GzipSum::Add(const Compressed& block, uint64_t text_size) {
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, block.crc, static_cast<z_off_t>(text_size)));
  size_ += text_size;
}

std::string GzipSum::Trailer() const {
  std::string t(8, '\0');
  for (int i = 0; i < 4; ++i) {
    t[i] = static_cast<char>(crc_ >> (8 * i));
    t[4 + i] = static_cast<char>(size_ >> (8 * i));
  }
  return t;
}

}  // namespace kiv::recording
