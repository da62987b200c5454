// Test support: temporary directories and stand-in programs.
//
// A stand-in is a small /bin/sh script written by a test in place of a real
// program (ip, nft, awg). It can record each of its runs in a shared log, so
// a test sees which commands ran and in which order, and then does whatever
// the test's script body says (print, copy its input, exit with a status,
// hang).
#ifndef VELNOR_INTERNAL_TESTING_STANDIN_H_
#define VELNOR_INTERNAL_TESTING_STANDIN_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), mode 0700, removed with all its
// content when the object is destroyed. Not copyable.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated) with permission bits
// exactly `mode`. Aborts the test binary on failure.
void WriteFile(const std::string& path, std::string_view content,
               mode_t mode = 0600);

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// True when something exists at `path` (a final link is not followed).
bool Exists(const std::string& path);

// The names in directory `dir`, without "." and "..", sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Writes an executable stand-in `dir`/`name` and returns its path. When `log`
// is not empty the script first appends one line to it: `name` and its
// arguments, separated by single spaces. Then it runs `body` as /bin/sh code;
// a body that falls off its end exits 0.
std::string WriteStandIn(const std::string& dir, const std::string& name,
                         const std::string& log, std::string_view body);

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(std::string_view text);

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_STANDIN_H_
