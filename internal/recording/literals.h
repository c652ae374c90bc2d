// Deflate blocks for text in which deflate's search finds no repeats: one
// block of Huffman codes of single bytes (what zlib writes with
// Z_HUFFMAN_ONLY, several times faster), or stored blocks. Every call
// appends whole blocks that are not the last of a stream and leaves the
// output on a byte boundary, as a sync flush would.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::recording {

// How often each byte value occurs in a text.
using ByteCounts = std::array<uint32_t, 256>;
ByteCounts CountBytes(std::string_view text);

// Appends text, whose byte counts are counts, as one dynamic Huffman block of
// literals, then an empty stored block that brings the output to a byte
// boundary.
void AppendLiterals(std::string& out, std::string_view text, const ByteCounts& counts);

// Appends text as stored blocks; empty text gives one empty block, the mark
// that a sync flush leaves.
void AppendStored(std::string& out, std::string_view text);

// Appends the empty stored block that ends a stream.
void AppendStreamEnd(std::string& out);

}  // namespace kiv::recording
