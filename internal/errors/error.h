// Error values shared by the whole program.
//
// An error is its whole text ("CONNECT_PEER_APPLY_FAILED", "untrusted state
// file") plus, for failures that come from the system, the errno it carries,
// so a caller can still ask "was this ENOENT?". Failures travel up as values:
// every operation that can fail returns Result<T>.
#ifndef VELNOR_INTERNAL_ERRORS_ERROR_H_
#define VELNOR_INTERNAL_ERRORS_ERROR_H_

#include <expected>
#include <string>
#include <utility>

class Error {
 public:
  // An error whose whole text is `text` and which carries no errno.
  static Error Code(std::string text) { return Error(std::move(text), 0); }

  // A failure reported by the system: the text is strerror(err), and Errno()
  // gives `err` back.
  static Error System(int err);

  // The current value of errno as an error.
  static Error LastSystem();

  const std::string& text() const { return text_; }
  int Errno() const { return errno_; }
  bool Is(int err) const { return errno_ != 0 && errno_ == err; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.text_ == b.text_ && a.errno_ == b.errno_;
  }

 private:
  Error(std::string text, int err) : text_(std::move(text)), errno_(err) {}

  std::string text_;
  int errno_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthands for the failing side of a Result.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string code) {
  return std::unexpected<Error>(Error::Code(std::move(code)));
}
inline std::unexpected<Error> FailErrno(int err) {
  return std::unexpected<Error>(Error::System(err));
}
std::unexpected<Error> FailLastErrno();

#endif  // VELNOR_INTERNAL_ERRORS_ERROR_H_
