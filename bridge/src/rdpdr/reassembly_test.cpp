/*
 * Feeds chunk sequences to a Reassembler and checks either the joined PDU or the exact error text.
 */
#include "bridge/src/rdpdr/reassembly.h"

#include <gtest/gtest.h>

#include "bridge/src/rdpdr/pdu_error.h"

namespace bridge::rdpdr {
namespace {

constexpr uint32_t FIRST = CHUNK_FIRST, LAST = CHUNK_LAST;

TEST(Reassembler, JoinsChunksIntoTheAnnouncedPdu) {
  // One instance takes all three PDUs, which shows that a finished PDU leaves it ready for the
  // next.
  Reassembler r;
  EXPECT_EQ(r.feed("whole", 5, FIRST | LAST), "whole");
  EXPECT_EQ(r.feed("ab", 6, FIRST), std::nullopt);
  EXPECT_EQ(r.feed("cd", 6, 0), std::nullopt);
  EXPECT_EQ(r.feed("ef", 6, LAST), "abcdef");
  // The limit itself is accepted; one byte more is refused in the next test.
  EXPECT_EQ(r.feed(std::string(Reassembler::MAX_PDU, 'x'), Reassembler::MAX_PDU, FIRST | LAST)->size(),
            Reassembler::MAX_PDU);
}

TEST(Reassembler, RefusesChunksThatDoNotAddUp) {
  struct Step {
    std::string chunk;
    uint32_t total;
    uint32_t flags;
  };
  struct Case {
    std::vector<Step> steps;
    std::string error;
  };
  // In the errors for oversized chunks, "received" is the room left and "expected" the chunk's
  // size. For a last chunk that comes too early they are the bytes gathered and the total
  // announced.
  const Case cases[] = {
      {{{"a", Reassembler::MAX_PDU + 1, FIRST}},
       "channel chunk: invalid `totalLength`: larger than 8388608"},
      {{{"a", 1, 0}}, "channel chunk: chunk without a first one"},
      {{{"a", 1, LAST}}, "channel chunk: chunk without a first one"},
      {{{"a", 3, FIRST}, {"b", 3, FIRST}}, "channel chunk: first chunk inside a PDU"},
      {{{"a", 3, FIRST}, {"bcd", 3, 0}}, "channel chunk: not enough bytes: received 2, expected 3"},
      {{{"abc", 2, FIRST | LAST}}, "channel chunk: not enough bytes: received 2, expected 3"},
      {{{"a", 3, FIRST}, {"b", 3, LAST}}, "channel chunk: not enough bytes: received 2, expected 3"},
      {{{"a", 3, FIRST}, {"b", 4, 0}}, "channel chunk: invalid `totalLength`: changed within a PDU"},
  };
  for (const Case& c : cases) {
    // New for each case, so that none starts inside a PDU that an earlier case left unfinished.
    Reassembler r;
    try {
      for (const Step& s : c.steps) r.feed(s.chunk, s.total, s.flags);
      // Reached only when no step threw; the text tells which case it was.
      ADD_FAILURE() << c.error;
    } catch (const PduError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace bridge::rdpdr
