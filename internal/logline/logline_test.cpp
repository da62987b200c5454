#include "internal/logline/logline.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace logline {
namespace {

// A pipe whose ends are closed with the fixture.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  // "DEVICE:INODE" of the write end, as systemd puts it in JOURNAL_STREAM.
  std::string stream_id() const {
    struct stat st {};
    EXPECT_EQ(::fstat(write_end(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // Everything written so far, once every write end is closed.
  std::string Drain() {
    ::close(fds[1]);
    fds[1] = -1;
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(read_end(), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
};

TEST(IsJournalStream, OnlyTheDeviceAndInodeOfTheDescriptorMatch) {
  Pipe mine, other;
  const std::string id = mine.stream_id();
  EXPECT_TRUE(IsJournalStream(mine.write_end(), id.c_str()));
  // The two ends of one pipe are one inode; another pipe is not.
  EXPECT_FALSE(IsJournalStream(other.write_end(), id.c_str()));
  const std::string other_id = other.stream_id();
  const std::string device = id.substr(0, id.find(':'));
  const std::string inode = id.substr(id.find(':') + 1);
  for (const std::string& value :
       {std::string(), device, ":" + inode, device + ":", device + ":" + inode +
        "x", " " + id, id + "\n", device + ":-" + inode, inode + ":" + device,
        device + ":" + inode + ":0", std::string("1:2")}) {
    EXPECT_FALSE(IsJournalStream(mine.write_end(), value.c_str())) << value;
  }
  EXPECT_FALSE(IsJournalStream(mine.write_end(), nullptr));
  EXPECT_FALSE(IsJournalStream(-1, id.c_str()));
}

TEST(Format, PrefixesEachLineOnlyForTheJournal) {
  struct Case {
    Priority priority;
    std::string text, plain_journal;
  } cases[] = {
      {Priority::kError, "CONNECT_PEER_APPLY_FAILED\n",
       "<3>CONNECT_PEER_APPLY_FAILED\n"},
      {Priority::kWarning,
       "peer synchronization unavailable; retaining last accepted state\n",
       "<4>peer synchronization unavailable; retaining last accepted state\n"},
      // The usage text: several lines, each its own journal entry.
      {Priority::kInfo, "Usage of gw:\n  -config string\n\n",
       "<6>Usage of gw:\n<6>  -config string\n<6>\n"},
      {Priority::kInfo, "no line feed", "<6>no line feed"},
      {Priority::kWarning, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.priority, c.text, false), c.text);
    EXPECT_EQ(Format(c.priority, c.text, true), c.plain_journal);
  }
}

TEST(WriteTo, WritesTheFormattedBytes) {
  Pipe pipe;
  WriteTo(pipe.write_end(), Priority::kWarning, "a\nb\n", true);
  WriteTo(pipe.write_end(), Priority::kError, "c\n", false);
  EXPECT_EQ(pipe.Drain(), "<4>a\n<4>b\nc\n");
}

// Write() decides once per process, from descriptor 2 and JOURNAL_STREAM:
// run it in a child whose standard error is `target`, with `journal_stream`.
std::string WriteInChild(Pipe& target, const std::string* journal_stream) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(target.write_end(), STDERR_FILENO);
    if (journal_stream) {
      ::setenv("JOURNAL_STREAM", journal_stream->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    Write(Priority::kError, "CONNECT_AWG_INTERFACE_MISSING\n");
    Write(Priority::kWarning, "w\n");
    Write(Priority::kInfo, "i\n");
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return target.Drain();
}

TEST(Write, MarksPrioritiesOnlyWhenStandardErrorIsTheNamedStream) {
  {
    Pipe journal;
    const std::string id = journal.stream_id();
    EXPECT_EQ(WriteInChild(journal, &id),
              "<3>CONNECT_AWG_INTERFACE_MISSING\n<4>w\n<6>i\n");
  }
  {
    // Inherited from a service but redirected elsewhere: plain bytes.
    Pipe elsewhere, journal;
    const std::string id = journal.stream_id();
    EXPECT_EQ(WriteInChild(elsewhere, &id),
              "CONNECT_AWG_INTERFACE_MISSING\nw\ni\n");
  }
  {
    Pipe plain;
    EXPECT_EQ(WriteInChild(plain, nullptr),
              "CONNECT_AWG_INTERFACE_MISSING\nw\ni\n");
  }
}

}  // namespace
}  // namespace logline
