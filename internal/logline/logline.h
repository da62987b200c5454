// The one writer of the service's lines on standard error.
//
// Every line the service writes (the fatal error, the warning of a failed
// synchronisation pass, the option parser's text, the HTTP layer's
// diagnostics) goes through Write with the priority the line has. When
// standard error is a stream of the systemd journal, each line is prefixed
// with the journal's priority marker ("<3>", "<4>", "<6>"), so that
// `journalctl -p warning` finds the warnings; anywhere else the bytes are
// written exactly as given.
//
// Standard error counts as the journal when JOURNAL_STREAM, which systemd
// sets to "DEVICE:INODE" of the stream it connected, names the device and
// inode that fstat(2) reports for descriptor 2. A descriptor redirected
// elsewhere (a file, a pipe, a terminal) keeps its plain bytes even when the
// variable was inherited.
#ifndef VELNOR_INTERNAL_LOGLINE_LOGLINE_H_
#define VELNOR_INTERNAL_LOGLINE_LOGLINE_H_

#include <string>
#include <string_view>

namespace logline {

// The syslog priorities the service uses.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// True when `journal_stream` (the value of JOURNAL_STREAM, or null) is
// "DEVICE:INODE" in decimal and names the file open on `fd`. Keeps no state.
bool IsJournalStream(int fd, const char* journal_stream);

// `text` as it goes out: unchanged unless `journal`, else each line (the
// last one even without its line feed) preceded by "<N>".
std::string Format(Priority priority, std::string_view text, bool journal);

// Writes `text` (whole lines, each ending in a line feed) to `fd` with one
// write(2) where the system takes it whole, so that lines written from
// several threads at once do not interleave; a short write is continued, a
// failure dropped (there is nowhere left to report it).
void WriteTo(int fd, Priority priority, std::string_view text, bool journal);

// Writes `text` to standard error. Whether standard error is the journal is
// decided at the first call and kept for the life of the process. Safe to
// call from any thread.
void Write(Priority priority, std::string_view text);

// `line` (without its line feed) as a diagnostic goes out: preceded by the
// local date and time, "2024/05/01 13:02:03 ", and followed by a line feed.
std::string Stamped(std::string_view line);

// Writes Stamped(line) to standard error at the warning priority: a
// diagnostic of a peer's, the hub's or the host's fault, never one of the
// service's own. Safe to call from any thread.
void Diagnostic(std::string_view line);

}  // namespace logline

#endif  // VELNOR_INTERNAL_LOGLINE_LOGLINE_H_
