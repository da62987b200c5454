/*
 * Tags lines with their priority when standard error is a journal stream and writes them out. Text
 * reaches Write directly or, stamped first, through Diagnostic; Write settles once whether tags
 * are wanted and hands the text to WriteTo, which formats the whole of it into one buffer before
 * the first system call.
 */
#include "internal/logline/logline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace logline {
namespace {

// Parses all of [begin, end) as a decimal number.
bool ParseDecimal(const char* begin, const char* end, uintmax_t& out) {
  if (begin == end) return false;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // A pointer short of the end means trailing bytes, as in "12x"; a number too large for uintmax_t
  // is reported in ec.
  return ec == std::errc() && ptr == end;
}

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const char* end = journal_stream + std::strlen(journal_stream);
  const char* colon = std::strchr(journal_stream, ':');
  if (colon == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  if (!ParseDecimal(journal_stream, colon, device) ||
      !ParseDecimal(colon + 1, end, inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return uintmax_t(st.st_dev) == device && uintmax_t(st.st_ino) == inode;
}

std::string Format(Priority priority, std::string_view text, bool journal) {
  if (!journal) return std::string(text);
  // Every priority is one digit.
  const char marker[] = {'<', char('0' + int(priority)), '>'};
  std::string out;
  out.reserve(text.size() + sizeof marker);
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Takes the line feed along with its line. For "a\nb" the first round cuts "a\n"; the second
    // finds none and takes "b" to the end.
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.append(marker, sizeof marker);
    out.append(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

void WriteTo(int fd, Priority priority, std::string_view text, bool journal) {
  const std::string out = Format(priority, text, journal);
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal came before any byte went out, so the same rest is tried again. Other errors and a
    // zero return end the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(size_t(n));
  }
}

void Write(Priority priority, std::string_view text) {
  // The language runs this initialiser once even when several threads arrive together.
  static const bool journal =
      IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  WriteTo(STDERR_FILENO, priority, text, journal);
}

std::string Stamped(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out.append(line);
  out.push_back('\n');
  return out;
}

void Diagnostic(std::string_view line) {
  Write(Priority::kWarning, Stamped(line));
}

}  // namespace logline
