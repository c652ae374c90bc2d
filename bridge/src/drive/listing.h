// The names that a directory query hands out, one per reply: read once when
// the query starts, sorted by their bytes. A listing holds its names packed
// in one buffer, and listings are bounded in names and bytes, each and all
// of a drive's together: the target chooses how many it keeps open, so a
// folder too large for what is left is refused rather than copied.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

// How many names, and bytes of names and index, one listing may hold, and
// all of a drive's listings together.
struct ListingLimits {
  size_t names_each = 131072;
  size_t bytes_each = 8 << 20;
  size_t names_total = 524288;
  size_t bytes_total = 32 << 20;
};

// What a drive's listings hold together.
class ListingBudget {
 public:
  explicit ListingBudget(ListingLimits limits) : limits_(limits) {}
  ListingBudget(const ListingBudget&) = delete;
  ListingBudget& operator=(const ListingBudget&) = delete;

  const ListingLimits& limits() const { return limits_; }

 private:
  friend class Listing;
  ListingLimits limits_;
  size_t names_ = 0;
  size_t bytes_ = 0;
};

class Listing {
 public:
  // The entries of dir that are not symbolic links and whose names, valid
  // UTF-8, match pattern; none when they pass a bound. dir's entries of
  // unknown type are examined without following links.
  static std::optional<Listing> read(DIR* dir, std::u32string_view pattern,
                                     ListingBudget& budget);

  Listing(Listing&& other) noexcept;
  Listing& operator=(Listing&& other) noexcept;
  ~Listing();

  // The next name, or none once every name has been handed out.
  std::optional<std::string_view> next();

 private:
  Listing(ListingBudget& budget, std::string names,
          std::vector<std::pair<uint32_t, uint32_t>> spans);
  void give_back();
  // What a listing of that many names in that many bytes of text holds.
  static size_t bytes_of(size_t names, size_t text);

  ListingBudget* budget_;
  std::string names_;
  // Each name's offset and length in names_, in the order they go out.
  std::vector<std::pair<uint32_t, uint32_t>> spans_;
  size_t next_ = 0;
};

}  // namespace bridge
