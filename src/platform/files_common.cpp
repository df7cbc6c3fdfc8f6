/*
 * Splits paths at the last separator, and holds the single process-wide file layer.
 */
#include "platform/files.h"

namespace kavtel::platform {

// The separator stays with the folder: on POSIX "a/b.log" gives "a/" and "b.log".
std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.find_last_of(PathSeparator());
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string FileNameOf(const std::string& path) {
  const std::size_t cut = path.find_last_of(PathSeparator());
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

FileLayer& SystemFiles() {
  // Made on the first call; every caller gets this same instance.
  static FileLayer layer;
  return layer;
}

}  // namespace kavtel::platform
