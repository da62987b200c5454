// Trusted state files: reading files that only our effective user controls,
// and replacing them atomically.
//
// Stateless; any number of calls may run at once from any thread.
#ifndef VELNOR_INTERNAL_STATEFILE_STATE_H_
#define VELNOR_INTERNAL_STATEFILE_STATE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"
#include "internal/jsonmap/jsonmap.h"

namespace statefile {

inline constexpr int64_t kReadLimit = 1048576;

// Opens `path` with O_RDONLY|O_NOFOLLOW|O_CLOEXEC, checks the opened file
// (regular, permission bits exactly 0600, owned by the effective user, one
// link: else "untrusted state file") and returns its content. With a positive
// `limit`, at most limit+1 bytes are read and more than `limit` gives "state
// read failed"; zero or less reads the whole file. Open and fstat failures
// come back as the system's errno, unchanged.
Result<std::string> ReadBytes(const std::string& path, int64_t limit);

// Reads `path` under `limit` and decodes it leniently into `v`: by
// jsonmap's DecodeLenient for a record or a list of records, or by a
// DecodeLenient declared beside T itself (connectprotocol's for a peer
// list), found by argument-dependent lookup.
template <class T>
Result<void> ReadLimited(const std::string& path, T& v, int64_t limit) {
  auto bytes = ReadBytes(path, limit);
  if (!bytes) return Fail(bytes.error());
  using jsonmap::DecodeLenient;
  return DecodeLenient(*bytes, v);
}

template <class T>
Result<void> Read(const std::string& path, T& v) {
  return ReadLimited(path, v, kReadLimit);
}

template <class T>
Result<void> ReadUnbounded(const std::string& path, T& v) {
  return ReadLimited(path, v, 0);
}

// Replaces `path` atomically with exactly `b` and permission bits `mode`: a
// reader sees the old content or the new, never a mix. The directory must be
// ours and writable by nobody else ("untrusted state directory"); an existing
// target must be a regular file of ours with one link ("untrusted target").
// Returns only after file and directory are flushed.
Result<void> Bytes(const std::string& path, std::string_view b, mode_t mode);

// Bytes of the JSON text form of `v`, mode 0600: the Encode declared beside
// T (connectprotocol's for a peer list), found by argument-dependent lookup.
template <class T>
Result<void> Write(const std::string& path, const T& v) {
  return Bytes(path, Encode(v), 0600);
}

// Checks a directory by the rule Bytes applies before it writes: examined
// without following a final link, it must be a directory owned by the
// effective user with neither group- nor other-write. lstat failures come
// back unchanged; a failed rule gives "untrusted state directory".
Result<void> CheckDirectory(const std::string& dir);

// Lexical cleaning of a slash-separated path: repeated separators, "."
// elements and "dir/.." folded, ".." above the root dropped, a trailing
// separator removed; an empty result is ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined by one separator and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates `<dir>/<prefix><decimal random u32>` exclusively (O_CREAT|O_EXCL|
// O_CLOEXEC plus `access`, e.g. O_WRONLY) with mode 0600, drawing another
// name from getrandom while the drawn one exists, up to 10,000 attempts in
// all (then EEXIST). `dir` must be clean. Returns the descriptor and path;
// the caller closes and removes them.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir,
                                               std::string_view prefix,
                                               int access);

// Writes all of `b` to `fd`, retrying interrupted and partial writes; a
// write that makes no progress is EIO.
Result<void> WriteAll(int fd, std::string_view b);

}  // namespace statefile

#endif  // VELNOR_INTERNAL_STATEFILE_STATE_H_
