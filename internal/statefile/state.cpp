#include "internal/statefile/state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace statefile {
namespace {

constexpr int kTempAttempts = 10000;
constexpr char kTempPrefix[] = ".velnor-write-";

// Paths reach the system as C strings: one holding a NUL byte would name
// another file, so it is refused as the system refuses a bad argument.
bool HasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

int OpenNoIntr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The trust rule for a file to be read.
bool TrustedFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
         st.st_uid == geteuid() && st.st_nlink == 1;
}

// Reads from `fd` until end of file or until `cap` bytes were collected.
Result<std::string> ReadUpTo(int fd, size_t cap, size_t hint) {
  std::string out;
  size_t used = 0;
  out.resize(std::min(cap, std::max<size_t>(hint + 1, 4096)));
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("state read failed");
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

// `path` without its last element, cleaned.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string::npos
                       ? std::string_view()
                       : std::string_view(path).substr(0, slash + 1));
}

std::string JoinName(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return dir + name;
  return dir + "/" + name;
}

// The open temporary file (and later the open directory) of one Bytes call,
// released on every way out: descriptors closed first, then the temporary
// name removed unless the rename has given it away.
class WriteScope {
 public:
  WriteScope() = default;
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope() {
    if (dir_fd >= 0) ::close(dir_fd);
    if (temp_fd >= 0) ::close(temp_fd);
    if (!temp_name.empty() && !renamed) ::unlink(temp_name.c_str());
  }

  int temp_fd = -1;
  int dir_fd = -1;
  std::string temp_name;
  bool renamed = false;
};

Result<void> CreateTempIn(const std::string& dir, WriteScope& scope) {
  auto temp = CreateTemp(dir, kTempPrefix, O_RDWR);
  if (!temp) return Fail(temp.error());
  scope.temp_fd = temp->first;
  scope.temp_name = std::move(temp->second);
  return {};
}

Result<void> Fsync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return FailLastErrno();
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // ".." of the root is the root
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

Result<std::pair<int, std::string>> CreateTemp(const std::string& dir,
                                               std::string_view prefix,
                                               int access) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      return FailLastErrno();
    }
    std::string name = JoinName(dir, std::string(prefix) + std::to_string(r));
    int fd =
        OpenNoIntr(name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<int, std::string>(fd, std::move(name));
    if (errno != EEXIST) return FailLastErrno();
  }
  return FailErrno(EEXIST);
}

Result<void> WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailLastErrno();
    }
    if (n == 0) return FailErrno(EIO);  // no progress: a short write
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadBytes(const std::string& path, int64_t limit) {
  if (HasNul(path)) return FailErrno(EINVAL);
  int fd = OpenNoIntr(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailLastErrno();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return FailLastErrno();
  if (!TrustedFile(st)) return Fail("untrusted state file");

  const size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (limit <= 0) return ReadUpTo(fd, SIZE_MAX, hint);
  const size_t cap = static_cast<size_t>(limit) + 1;
  auto bytes = ReadUpTo(fd, cap, std::min(hint, cap));
  if (!bytes) return bytes;
  if (bytes->size() > static_cast<size_t>(limit)) {
    return Fail("state read failed");
  }
  return bytes;
}

Result<void> CheckDirectory(const std::string& dir) {
  if (HasNul(dir)) return FailErrno(EINVAL);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return FailLastErrno();
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    return Fail("untrusted state directory");
  }
  return {};
}

Result<void> Bytes(const std::string& path, std::string_view b, mode_t mode) {
  if (HasNul(path)) return FailErrno(EINVAL);
  const std::string dir = DirOf(path);
  if (auto r = CheckDirectory(dir); !r) return r;

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
      return Fail("untrusted target");
    }
  } else if (errno != ENOENT) {
    return FailLastErrno();
  }

  WriteScope scope;
  if (auto r = CreateTempIn(dir, scope); !r) return r;
  // The creation mask has no say over the stored file's bits.
  if (::fchmod(scope.temp_fd, mode & 07777) != 0) return FailLastErrno();
  if (auto r = WriteAll(scope.temp_fd, b); !r) return r;
  if (auto r = Fsync(scope.temp_fd); !r) return r;
  int fd = scope.temp_fd;
  scope.temp_fd = -1;
  if (::close(fd) != 0) return FailLastErrno();
  if (::rename(scope.temp_name.c_str(), path.c_str()) != 0) {
    return FailLastErrno();
  }
  // Nothing exists under the temporary name any more; removing it now could
  // only hit a file a concurrent writer has just created there.
  scope.renamed = true;

  scope.dir_fd = OpenNoIntr(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (scope.dir_fd < 0) return FailLastErrno();
  return Fsync(scope.dir_fd);
}

}  // namespace statefile
