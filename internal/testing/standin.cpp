/*
 * Gives tests a scratch directory, small file helpers and shell scripts that take the place of
 * real programs. WriteStandIn builds a script whose log line, if asked for, is appended before the
 * body runs, so even a run that hangs or fails is recorded. ReadFile and Lines turn such a log
 * back into one string per run. Setup failures abort the process through Die, while the reading
 * helpers return an empty result.
 */
#include "internal/testing/standin.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test support failed: %s\n", what.c_str());
  std::abort();
}

// Returns 0 even when remove fails, so that nftw goes on to the remaining entries.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vn-XXXXXX";
  // mkdtemp replaces the X's in place, so `templ` holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) Die("mkdtemp " + templ);
  path_ = templ;
}

// FTW_DEPTH visits a directory's content before the directory, which must be empty to be removed.
// FTW_PHYS keeps the walk from following links out of the tree.
TempDir::~TempDir() {
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Join(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die("open " + path);
  size_t off = 0;
  // One write may take only part of the content.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) Die("write " + path);
    off += static_cast<size_t>(n);
  }
  // open applies the umask and ignores `mode` for an existing file; with umask 077, 0755 would
  // become 0700.
  if (::fchmod(fd, mode) != 0) Die("fchmod " + path);
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat finds a dangling link too.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string WriteStandIn(const std::string& dir, const std::string& name,
                         const std::string& log, std::string_view body) {
  std::string script = "#!/bin/sh\n";
  if (!log.empty()) {
    // `${*:+ $*}` adds a space and the arguments only when there are some: `ip link show` logs as
    // such, a bare `ip` without a trailing space. `name` and `log` are pasted in unescaped, so
    // they must not hold quotes.
    script += "printf '%s\\n' \"" + name + "${*:+ $*}\" >> '" + log + "'\n";
  }
  script += body;
  script += "\nexit 0\n";
  std::string path = dir + "/" + name;
  WriteFile(path, script, 0700);
  return path;
}

// "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace testing_support
