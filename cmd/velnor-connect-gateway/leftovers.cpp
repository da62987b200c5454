/*
 * Clears stale temporary files through one directory descriptor: the path is checked, opened and
 * checked again on the descriptor, then each entry must pass a name test and a type and owner test
 * before it is unlinked relative to that descriptor.
 */
#include "cmd/velnor-connect-gateway/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/statefile/state.h"

namespace gatewaycmd {

bool IsLeftoverName(std::string_view name) {
  for (std::string_view prefix : {".peers-", ".velnor-write-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    // all_of is true for an empty range, so the emptiness test is what refuses a bare ".peers-".
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

void removeLeftovers(const std::string& dir) {
  const std::string clean = statefile::CleanPath(dir);
  if (!statefile::CheckDirectory(clean)) return;
  int fd = ::open(clean.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The directory opened must still be one only we control.
  struct stat st;
  // 022 covers the group and other write bits: mode 0755 passes, 0775 leaves 020 and is refused.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    ::close(fd);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (!IsLeftoverName(e->d_name)) continue;
    struct stat entry;
    // A symbolic link is examined itself, so it fails S_ISREG and stays.
    if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid()) continue;
    (void)::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);  // closes fd too
}

}  // namespace gatewaycmd
