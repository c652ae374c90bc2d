#include "internal/recording/literals.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <queue>
#include <vector>

namespace kiv::recording {
namespace {

static_assert(std::endian::native == std::endian::little, "bits are stored eight bytes at a time");

// Deflate's stream is read from the low bit of each byte up. Holds fewer than
// 8 bits between calls and writes whole bytes eight at a time, without a
// branch, into room made ahead in out (Reserve); gives back what it did not
// use when it goes.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out), pos_(out.size()) {}
  ~BitWriter() { out_.resize(pos_); }
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  // Makes room for n more bytes.
  void Reserve(size_t n) {
    if (out_.size() < pos_ + n + 8) out_.resize(pos_ + n + 8);
  }

  // n ≤ 32 bits, in room reserved.
  void Put(uint32_t bits, int n) {
    Add(bits, n);
    Write();
  }

  // Up to 56 bits in all may be added between two writes.
  void Add(uint64_t bits, int n) {
    acc_ |= bits << n_;
    n_ += n;
  }
  void Write() {
    std::memcpy(out_.data() + pos_, &acc_, 8);
    int bytes = n_ >> 3;
    pos_ += bytes;
    acc_ >>= bytes * 8;
    n_ &= 7;
  }

  // Pads with zero bits to a byte boundary.
  void Align() {
    Reserve(1);
    if (n_ > 0) out_[pos_++] = static_cast<char>(acc_);
    acc_ = 0;
    n_ = 0;
  }

 private:
  std::string& out_;
  size_t pos_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

// Lengths of an optimal prefix code for freq, none longer than limit; unused
// symbols get 0. The code is complete: at least two symbols must be used.
std::vector<uint8_t> CodeLengths(const std::vector<uint32_t>& freq, int limit) {
  std::vector<int> used;
  for (size_t s = 0; s < freq.size(); ++s) {
    if (freq[s] != 0) used.push_back(static_cast<int>(s));
  }
  const size_t m = used.size();
  // Leaves are nodes 0..m-1, joined nodes follow in the order they are made.
  std::vector<uint64_t> weight(2 * m - 1);
  std::vector<size_t> parent(2 * m - 1, 0);
  using Item = std::pair<uint64_t, size_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  for (size_t i = 0; i < m; ++i) {
    weight[i] = freq[used[i]];
    queue.push({weight[i], i});
  }
  for (size_t next = m; next < 2 * m - 1; ++next) {
    auto [wa, a] = queue.top();
    queue.pop();
    auto [wb, b] = queue.top();
    queue.pop();
    weight[next] = wa + wb;
    parent[a] = parent[b] = next;
    queue.push({weight[next], next});
  }
  std::vector<int> depth(2 * m - 1, 0);
  std::vector<int> count(std::max(limit, 64) + 1, 0);  // codes of each length
  for (size_t i = 2 * m - 1; i-- > 0;) {
    if (i != 2 * m - 2) depth[i] = depth[parent[i]] + 1;
    if (i < m) ++count[std::min(depth[i], 64)];
  }
  // Codes longer than the limit are cut to it, then codes are lengthened
  // until the lengths fit a prefix code again.
  for (size_t len = limit + 1; len < count.size(); ++len) {
    count[limit] += count[len];
    count[len] = 0;
  }
  uint64_t kraft = 0;
  for (int len = 1; len <= limit; ++len) kraft += uint64_t(count[len]) << (limit - len);
  while (kraft > (uint64_t(1) << limit)) {
    --count[limit];
    for (int len = limit - 1; len > 0; --len) {
      if (count[len] != 0) {
        --count[len];
        count[len + 1] += 2;
        break;
      }
    }
    --kraft;
  }
  // The most frequent symbols take the shortest codes.
  std::vector<int> order(used);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return freq[a] != freq[b] ? freq[a] > freq[b] : a < b; });
  std::vector<uint8_t> lengths(freq.size(), 0);
  size_t k = 0;
  for (int len = 1; len <= limit; ++len) {
    for (int c = 0; c < count[len]; ++c) lengths[order[k++]] = static_cast<uint8_t>(len);
  }
  return lengths;
}

// Canonical codes for lengths, bit-reversed for the stream.
std::vector<uint32_t> Codes(const std::vector<uint8_t>& lengths) {
  int count[16] = {}, next[16] = {};
  for (uint8_t len : lengths) ++count[len];
  count[0] = 0;
  for (int len = 1, code = 0; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    int len = lengths[s];
    if (len == 0) continue;
    uint32_t code = next[len]++, reversed = 0;
    for (int i = 0; i < len; ++i) reversed |= ((code >> i) & 1) << (len - 1 - i);
    codes[s] = reversed;
  }
  return codes;
}

struct LengthSymbol {
  int symbol;  // 0-15 a length, 16 repeat the last, 17 and 18 runs of zeros
  int extra;   // the value of its extra bits
};

// Code lengths as deflate sends them, with runs shortened.
std::vector<LengthSymbol> RunLengths(const std::vector<uint8_t>& lengths) {
  std::vector<LengthSymbol> out;
  for (size_t i = 0; i < lengths.size();) {
    int v = lengths[i];
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        size_t n = std::min<size_t>(run, 138);
        out.push_back({18, static_cast<int>(n - 11)});
        run -= n;
      }
      if (run >= 3) {
        out.push_back({17, static_cast<int>(run - 3)});
        run = 0;
      }
    } else {
      out.push_back({v, 0});
      --run;
      while (run >= 3) {
        size_t n = std::min<size_t>(run, 6);
        out.push_back({16, static_cast<int>(n - 3)});
        run -= n;
      }
    }
    for (; run > 0; --run) out.push_back({v, 0});
  }
  return out;
}

constexpr int kEndOfBlock = 256;
// The order in which the lengths of the code-length code are sent.
constexpr std::array<int, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr int kExtraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

void EmptyStored(BitWriter& bits, bool final) {
  bits.Reserve(8);
  bits.Put(final ? 1 : 0, 3);
  bits.Align();
  bits.Put(0xffff0000u, 32);
}

}  // namespace

ByteCounts CountBytes(std::string_view text) {
  // Four tables, so that runs of one byte value do not wait on each other.
  uint32_t counts[4][256] = {};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < text.size(); ++i) ++counts[0][p[i]];
  ByteCounts all;
  for (int c = 0; c < 256; ++c) all[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
  return all;
}

void AppendLiterals(std::string& out, std::string_view text, const ByteCounts& counts) {
  std::vector<uint32_t> freq(counts.begin(), counts.end());
  freq.push_back(1);  // the end of the block
  if (text.empty()) freq[0] = 1;  // a code needs two symbols
  std::vector<uint8_t> lengths = CodeLengths(freq, 15);
  std::vector<uint32_t> codes = Codes(lengths);

  // The literal/length lengths, then one distance code of no bits: a block
  // of literals only.
  std::vector<uint8_t> all(lengths);
  all.push_back(0);
  std::vector<LengthSymbol> runs = RunLengths(all);
  std::vector<uint32_t> run_freq(19, 0);
  for (const LengthSymbol& r : runs) ++run_freq[r.symbol];
  if (std::count_if(run_freq.begin(), run_freq.end(), [](uint32_t f) { return f != 0; }) < 2) {
    ++run_freq[run_freq[0] == 0 ? 0 : 1];
  }
  std::vector<uint8_t> run_lengths = CodeLengths(run_freq, 7);
  std::vector<uint32_t> run_codes = Codes(run_lengths);
  int sent = 19;
  while (sent > 4 && run_lengths[kLengthOrder[sent - 1]] == 0) --sent;

  BitWriter bits(out);
  // Codes are at most 15 bits; the header is well under 1 KiB.
  bits.Reserve(text.size() * 15 / 8 + 1024);
  bits.Put(0, 1);                  // not the last block
  bits.Put(2, 2);                  // dynamic Huffman codes
  bits.Put(kEndOfBlock + 1 - 257, 5);
  bits.Put(0, 5);                  // one distance code
  bits.Put(sent - 4, 4);
  for (int i = 0; i < sent; ++i) bits.Put(run_lengths[kLengthOrder[i]], 3);
  for (const LengthSymbol& r : runs) {
    bits.Put(run_codes[r.symbol], run_lengths[r.symbol]);
    if (kExtraBits[r.symbol] != 0) bits.Put(r.extra, kExtraBits[r.symbol]);
  }
  // Codes of 15 bits at most: three fit beside the 7 bits held.
  uint32_t code_of[256];
  for (int c = 0; c < 256; ++c) code_of[c] = codes[c] | uint32_t(lengths[c]) << 16;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    // Joined first, so that the writer's state waits on one addition per three.
    uint32_t a = code_of[p[i]], b = code_of[p[i + 1]], c = code_of[p[i + 2]];
    int la = a >> 16, lb = b >> 16, lc = c >> 16;
    uint64_t joined = (a & 0xffff) | uint64_t(b & 0xffff) << la | uint64_t(c & 0xffff) << (la + lb);
    bits.Add(joined, la + lb + lc);
    bits.Write();
  }
  for (; i < text.size(); ++i) bits.Put(code_of[p[i]] & 0xffff, code_of[p[i]] >> 16);
  bits.Put(codes[kEndOfBlock], lengths[kEndOfBlock]);
  EmptyStored(bits, false);
}

void AppendStored(std::string& out, std::string_view text) {
  do {
    size_t n = std::min<size_t>(text.size(), 65535);
    char head[5] = {0, char(n), char(n >> 8), char(~n), char(~n >> 8)};
    out.append(head, 5);
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  } while (!text.empty());
}

void AppendStreamEnd(std::string& out) {
  BitWriter bits(out);
  EmptyStored(bits, true);
}

}  // namespace kiv::recording
