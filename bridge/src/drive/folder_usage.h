// What the served folder takes on disk, measured for the size cap at every
// growing request without reading the whole folder each time: a folder's
// listing and its files' costs are kept between measures and read again only
// when the folder's own status shows a change. The server adds files to the
// same folder at any time (browser uploads), so nothing is assumed about who
// changed what.
//
// Every entry costs what it takes on disk, at least one allocation unit: an
// empty file or a folder uses an inode and room in its parent even when du
// shows nothing for it, and a file's bytes are counted in whole units. The
// sum is never below what du counts for the folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace bridge {

class FolderUsage {
 public:
  // Nanoseconds of the clock that stamps folder changes; injected by tests.
  using Clock = std::function<int64_t()>;
  static int64_t coarse_realtime_ns();

  // The allocation unit of common file systems.
  static constexpr uint64_t UNIT = 4096;
  // What an entry of that status costs: its blocks, or for a regular file
  // its size if more (a sparse file may take its holes later), in whole
  // units, and never less than one unit.
  static uint64_t cost(const struct stat& st);
  // What a regular file of that size costs once written.
  static uint64_t cost_of_size(uint64_t size);

  explicit FolderUsage(Clock now = coarse_realtime_ns) : now_(std::move(now)) {}

  // Every entry under the folder and the folder itself, once per name,
  // without following links, plus the files open in open_files that no
  // longer have a name there (deleted or replaced while open). None when
  // part of the folder cannot be read: the caller then refuses growth.
  std::optional<uint64_t> measure(int root_fd, std::span<const int> open_files);
  // Takes the new cost of a file that was just written or resized through fd.
  void note_size(int fd);

 private:
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.ino ^ (uint64_t(k.dev) << 40)); }
  };
  // What changes in a folder's status whenever an entry is added, removed or
  // renamed.
  struct Stamp {
    Key key;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    nlink_t nlink = 0;
    off_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::string name;
    ino_t d_ino = 0;
    Key key;
  };
  struct Folder {
    Stamp stamp;
    bool trusted = false;  // the listing may be reused while the stamp holds
    std::vector<Entry> files;
    std::vector<std::string> folders;
    // The folder's own cost and that of its entries that are neither files
    // nor folders (links, pipes, sockets, devices), counted in total_.
    uint64_t own = 0;
    uint64_t others = 0;
    uint64_t walk = 0;
  };
  struct File {
    uint64_t cost = 0;
    uint32_t names = 0;
  };

  // Brings the folder open as fd up to date; false on a read failure.
  bool visit(int fd, const struct stat& st, Folder& folder);
  bool rescan(int fd, const Stamp& stamp, Folder& folder);
  void set_cost(const Key& key, uint64_t cost);
  void set_own(Folder& folder, uint64_t own, uint64_t others);
  void add_name(const Key& key);
  void drop_name(const Key& key);

  Clock now_;
  std::unordered_map<Key, Folder, KeyHash> folders_;
  std::unordered_map<Key, File, KeyHash> files_;
  // The sum of cost × names over files_, and of own + others over folders_.
  uint64_t total_ = 0;
  uint64_t walk_ = 0;
};

}  // namespace bridge
