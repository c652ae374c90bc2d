// Walking and removing folder trees that another program (the bridge, for the
// target) may be changing at the same time: entries are reached with openat
// from their folder's descriptor, links are never followed, and at most two
// folders are open at once whatever the depth.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace kiv::transfer {

struct TreeVisitor {
  // Every entry that is not a folder: its folder's descriptor, its name, its
  // path relative to the root and its own status (links not followed).
  std::function<void(int dir, const std::string& name, const std::string& path, const struct stat& st)>
      entry;
  // A sub-folder whose content has been visited (or could not be opened),
  // with its parent's descriptor.
  std::function<void(int dir, const std::string& name, const std::string& path)> leave;
};

// Visits the tree under the folder open as root (not closed). Entries that
// cannot be read are skipped; when a folder is moved away during the walk, the
// rest of the walk is skipped rather than followed outside the root.
void WalkTree(int root, const TreeVisitor& visitor);

// Removes path and everything under it; a missing path is not an error.
// Throws kiv::Error naming the first entry that could not be removed.
void RemoveTree(const std::string& path);

}  // namespace kiv::transfer
