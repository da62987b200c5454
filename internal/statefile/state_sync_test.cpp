// The flushes of Bytes as the system sees them: the temporary file's data
// is flushed before the rename puts it in place, and the directory after.
//
// A killed writer cannot show a missing flush (the page cache outlives the
// process; only a power cut or a kernel crash loses it), so this binary
// defines fsync, fdatasync and rename itself: the calls from statefile land
// here, are recorded while a case records, and go on to the system (the
// sync calls as system calls, rename as renameat). A case may also make the
// next sync of a file or of a directory fail. This binary holds nothing
// else, so no other test runs with these definitions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/statefile/state.h"

namespace statefile {
namespace {

namespace fs = std::filesystem;

// One recorded call.
struct Call {
  enum Kind { kSync, kRename } kind;
  // kSync: the synced file as it was at the call.
  ino_t ino = 0;
  bool dir = false;
  off_t size = 0;
  // kRename.
  std::string from, to;
};

struct Recorder {
  bool on = false;
  std::vector<Call> calls;
  // The next sync of a file (or of a directory) fails with this errno,
  // once, without reaching the system.
  std::optional<int> fail_file_sync, fail_dir_sync;
};

Recorder& Rec() {
  static Recorder r;
  return r;
}

// Records a sync of `fd`; returns the errno it is to fail with, or 0.
int RecordSync(int fd) {
  Recorder& r = Rec();
  if (!r.on) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;  // the real call reports the fault
  const bool dir = S_ISDIR(st.st_mode);
  r.calls.push_back({Call::kSync, st.st_ino, dir, st.st_size, "", ""});
  std::optional<int>& fail = dir ? r.fail_dir_sync : r.fail_file_sync;
  if (!fail) return 0;
  const int err = *fail;
  fail.reset();
  return err;
}

int Sync(int fd, long call) {
  if (int err = RecordSync(fd)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(call, fd));
}

}  // namespace
}  // namespace statefile

extern "C" int fsync(int fd) { return statefile::Sync(fd, SYS_fsync); }

extern "C" int fdatasync(int fd) { return statefile::Sync(fd, SYS_fdatasync); }

extern "C" int rename(const char* from, const char* to) noexcept {
  statefile::Recorder& r = statefile::Rec();
  if (r.on)
    r.calls.push_back({statefile::Call::kRename, 0, false, 0, from, to});
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace statefile {
namespace {

class StateSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/statefile-sync-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Rec() = Recorder{};
  }
  void TearDown() override {
    Rec() = Recorder{};
    fs::remove_all(dir_);
  }

  // Bytes(path, b, 0600) with its calls recorded.
  std::vector<Call> Recorded(const std::string& path, std::string_view b,
                             Result<void>* result) {
    Rec().calls.clear();
    Rec().on = true;
    *result = Bytes(path, b, 0600);
    Rec().on = false;
    return Rec().calls;
  }

  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names in the directory other than `keep`.
  std::vector<std::string> Others(const std::string& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename());
    }
    return out;
  }

  std::string dir_;
};

std::string Describe(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& c : calls) {
    if (c.kind == Call::kRename) {
      out += "rename(" + c.from + ", " + c.to + ") ";
    } else {
      out += std::string(c.dir ? "sync(dir " : "sync(file ") +
             std::to_string(c.ino) + ", " + std::to_string(c.size) + " B) ";
    }
  }
  return out;
}

// The order a reader after a crash depends on, for a new target and for one
// replaced: the temporary file with all of its bytes flushed, then the
// rename onto the target, then the directory that holds the new name.
TEST_F(StateSyncTest, FileFlushedBeforeTheRenameAndTheDirectoryAfter) {
  const std::string path = dir_ + "/peers.json";
  for (const std::string content :
       {"[{\"id\":\"first\"}]", "[{\"id\":\"replacement, longer\"}]"}) {
    SCOPED_TRACE(content);
    Result<void> r;
    const std::vector<Call> calls = Recorded(path, content, &r);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(calls.size(), 3u) << Describe(calls);

    const Call& file = calls[0];
    ASSERT_EQ(file.kind, Call::kSync) << Describe(calls);
    EXPECT_FALSE(file.dir) << Describe(calls);
    EXPECT_EQ(file.ino, Inode(path)) << "not the file now at the target";
    EXPECT_EQ(file.size, static_cast<off_t>(content.size()))
        << "flushed before all of the content was written";

    const Call& rename = calls[1];
    ASSERT_EQ(rename.kind, Call::kRename) << Describe(calls);
    EXPECT_TRUE(rename.from.starts_with(dir_ + "/.velnor-write-"))
        << rename.from;
    EXPECT_EQ(rename.to, path);

    const Call& dir = calls[2];
    EXPECT_EQ(dir.kind, Call::kSync) << Describe(calls);
    EXPECT_TRUE(dir.dir) << Describe(calls);
    EXPECT_EQ(dir.ino, Inode(dir_));

    EXPECT_EQ(Content(path), content);
    EXPECT_TRUE(Others("peers.json").empty());
  }
}

// A failed flush fails the write. Before the rename it leaves the target as
// it was (a file the system may not have stored is never put in its place)
// and no temporary file; after it the new content stands, but the caller
// learns it may not survive a crash. An interrupted flush is repeated.
TEST_F(StateSyncTest, FailedFlushFailsTheWrite) {
  struct Case {
    std::string name;
    std::optional<int> file_fault, dir_fault;
    int want_errno;  // 0: success
    bool renamed;
    size_t syncs;
  };
  for (const auto& c : std::vector<Case>{
           {"file flush fails", EIO, std::nullopt, EIO, false, 1},
           {"directory flush fails", std::nullopt, EIO, EIO, true, 2},
           {"file flush interrupted once", EINTR, std::nullopt, 0, true, 3},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/peers.json";
    ASSERT_TRUE(Bytes(path, "old", 0600));
    Rec().fail_file_sync = c.file_fault;
    Rec().fail_dir_sync = c.dir_fault;
    Result<void> r;
    const std::vector<Call> calls = Recorded(path, "new", &r);
    if (c.want_errno == 0) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(c.want_errno)) << r.error().text();
    }
    size_t syncs = 0, renames = 0;
    for (const Call& call : calls) {
      (call.kind == Call::kSync ? syncs : renames)++;
    }
    EXPECT_EQ(syncs, c.syncs) << Describe(calls);
    EXPECT_EQ(renames, c.renamed ? 1u : 0u) << Describe(calls);
    EXPECT_EQ(Content(path), c.renamed ? "new" : "old");
    EXPECT_TRUE(Others("peers.json").empty());
  }
}

}  // namespace
}  // namespace statefile
