// Faults that must lose nothing: a writer killed at random points, and a
// state directory on a full file system.
//
// Runs as root: every case mounts a small tmpfs as its state directory,
// inside a private mount namespace that this process enters first, so nothing
// is mounted where the rest of the machine can see it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/connectprotocol/protocol_json.h"
#include "internal/statefile/state.h"

namespace statefile {
namespace {

namespace fs = std::filesystem;
using connectprotocol::Device;
using connectprotocol::PeerList;

// A list of `n` devices with every member filled, as a hub would send them;
// `tag` makes the lists of one test differ in every record.
PeerList Devices(int n, const std::string& tag) {
  PeerList list;
  for (int i = 0; i < n; ++i) {
    Device d;
    const std::string k = std::to_string(i);
    d.ID = tag + "-device-" + k;
    d.Name = "Device " + k + " of <" + tag + "> & co";
    d.SiteID = "site-" + std::to_string(i % 7);
    d.SiteName = "Site " + std::to_string(i % 7);
    d.EnterpriseID = "enterprise-" + tag;
    d.EnterpriseName = "Enterprise " + tag;
    d.PublicKey = "pk-" + tag + "-" + k;
    d.AWGPublicKey = std::string(42, static_cast<char>('A' + i % 26)) + "A=";
    d.Address =
        "10.240." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250);
    d.Exchange = "10.240.0.1";
    list.devices.push_back(std::move(d));
  }
  return list;
}

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A writer killed with SIGKILL at random points.

// What the writing child reports through its pipe: the sequence number of
// each write as it begins, and again with kDone set once Write returned.
constexpr uint32_t kDone = 0x80000000u;

// The child: writes lists[seq % 3] for seq = first, first+1, ... until it is
// killed. Never returns; exits 3 if a write fails.
[[noreturn]] void WriteForever(const std::string& path,
                               const std::vector<PeerList>& lists,
                               uint32_t first, int report) {
  for (uint32_t seq = first;; ++seq) {
    if (::write(report, &seq, sizeof seq) != sizeof seq) ::_exit(4);
    if (!Write(path, lists[seq % lists.size()])) ::_exit(3);
    const uint32_t done = seq | kDone;
    if (::write(report, &done, sizeof done) != sizeof done) ::_exit(4);
  }
}

struct Reports {
  std::optional<uint32_t> last_done;    // the last write that returned
  std::optional<uint32_t> in_progress;  // begun, not returned
  uint32_t highest = 0;
};

// Reads everything the killed child reported. The first report was already
// taken by the caller and is `first`.
Reports Drain(int fd, uint32_t first) {
  Reports r;
  r.in_progress = first;
  r.highest = first;
  uint32_t v;
  while (::read(fd, &v, sizeof v) == sizeof v) {
    if (v & kDone) {
      r.last_done = v & ~kDone;
      r.in_progress.reset();
    } else {
      r.in_progress = v;
      r.highest = v;
    }
  }
  return r;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VN_SANITIZED 1
#endif
#ifdef VN_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The median time of nine calls of `fn(i)`, in nanoseconds.
template <class Fn>
int64_t MedianNanos(Fn fn) {
  std::vector<int64_t> took;
  for (int i = 0; i < 9; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn(i);
    took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// Busy-waits: a sleep would round the short delays up to the timer's slack.
void SpinFor(int64_t ns) {
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Moves the process into a mount namespace of its own, with nothing shared
// back to the machine's. Aborts when that fails: a test that mounts must not
// run in the machine's namespace.
void EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("private mount namespace");
    std::abort();
  }
}

// A tmpfs of our own as the state directory: mounted (mode 0700, ours) on a
// fresh directory, unmounted and removed at the end of the case.
class TmpfsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { EnterPrivateMounts(); }

  void Mount(const std::string& options) {
    char tmpl[] = "/tmp/statefile-fault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::mount("vn-statefile-test", dir_.c_str(), "tmpfs",
                      MS_NOSUID | MS_NODEV, ("mode=0700," + options).c_str()),
              0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void Unmount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    mounted_ = false;
    dir_.clear();
  }
  void TearDown() override { Unmount(); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Takes every free block with one file.
  void FillSpace() {
    int fd = ::open(Path("ballast").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
    ASSERT_EQ(vfs.f_bavail, 0u);
  }

  // Takes every free inode with empty files.
  void FillInodes() {
    for (int i = 0;; ++i) {
      int fd = ::open(Path("ballast" + std::to_string(i)).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        return;
      }
      ::close(fd);
    }
  }

  // Gives back what one ballast file took.
  void FreeOne() {
    for (const auto& name : Names(dir_)) {
      if (name.starts_with("ballast")) {
        ASSERT_EQ(::unlink(Path(name).c_str()), 0);
        return;
      }
    }
    FAIL() << "no ballast to free";
  }

  std::string dir_;
  bool mounted_ = false;
};

// The kills land at random points of whole writes. The state directory is a
// tmpfs: its flushes cost nothing, so the kill points spread evenly over
// every step of Write instead of gathering behind a disk flush (a process is
// only ever killed on its way out of a system call).
TEST_F(TmpfsTest, KilledWriterLeavesAWholeEarlierOrLaterListThatReadsBack) {
  Mount("size=16m");
  const std::string path = Path("peers.json");
  // Three lists of different lengths: a torn or mixed file matches none.
  const std::vector<PeerList> lists = {Devices(40, "a"), Devices(55, "b"),
                                       Devices(70, "c")};
  std::vector<std::string> texts;
  for (const auto& l : lists) texts.push_back(connectprotocol::Encode(l));

  // How long one write takes here, and how much of it is the encoding that
  // comes before any file is touched. Half the kills fall anywhere in a
  // write, half in its steps on the file system.
  ASSERT_TRUE(Write(path, lists[0]));
  const int64_t write_ns =
      MedianNanos([&](int i) { ASSERT_TRUE(Write(path, lists[i % 3])); });
  const int64_t encode_ns =
      MedianNanos([&](int i) { connectprotocol::Encode(lists[i % 3]); });
  const int64_t files_ns = std::max<int64_t>(write_ns - encode_ns, 1000);
  ASSERT_TRUE(Write(path, lists[0]));
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> anywhere(0, write_ns * 5 / 2);
  std::uniform_int_distribution<int64_t> in_files(encode_ns,
                                                  encode_ns + 2 * files_ns);
  auto delay = [&] { return rng() % 2 ? anywhere(rng) : in_files(rng); };

  const std::regex temp_name(R"(\.velnor-write-(0|[1-9][0-9]{0,9}))");
  uint32_t file_seq = 0;  // the write whose list peers.json holds
  uint32_t next_seq = 1;
  int mid_write = 0;
  int left_behind = 0;
  // Under a sanitizer every step is many times slower, and that run looks
  // for memory faults in the same steps: fewer kills keep it short.
  constexpr int kKills = kSanitized ? 200 : 1000;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      WriteForever(path, lists, next_seq, p[1]);
    }
    ::close(p[1]);
    uint32_t first = 0;
    ASSERT_EQ(::read(p[0], &first, sizeof first),
              static_cast<ssize_t>(sizeof first));
    SpinFor(delay());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself: status " << status;
    Reports r = Drain(p[0], first);
    ::close(p[0]);
    if (r.in_progress) ++mid_write;

    // The file holds the last list whose write returned, or the one being
    // written when the kill came: whole, and readable by the real reader.
    std::set<uint32_t> allowed = {r.last_done.value_or(file_seq)};
    if (r.in_progress) allowed.insert(*r.in_progress);
    const std::string got = Content(path);
    auto match = std::find_if(allowed.begin(), allowed.end(),
                              [&](uint32_t s) { return got == texts[s % 3]; });
    ASSERT_NE(match, allowed.end())
        << "peers.json (" << got.size()
        << " bytes) is none of the lists that may stand there";
    PeerList read_back;
    auto read = ReadUnbounded(path, read_back);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read_back, lists[*match % 3]);
    file_seq = *match;
    next_seq = r.highest + 1;

    // A kill may leave the temporary file of the write it cut short (nothing
    // in the service removes it), and nothing else: never more than one
    // name per kill, never one from a kill between writes.
    int temps = 0;
    for (const auto& name : Names(dir_)) {
      if (name == "peers.json") continue;
      ASSERT_TRUE(std::regex_match(name, temp_name)) << name;
      struct stat st;
      ASSERT_EQ(::lstat(Path(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      ASSERT_EQ(::unlink(Path(name).c_str()), 0);
      ++temps;
    }
    ASSERT_LE(temps, r.in_progress ? 1 : 0);
    left_behind += temps;
  }
  // The kills really landed inside writes. (In an optimised build about one
  // in fifteen lands between the creation of the temporary file and the
  // rename and leaves that file behind; under a sanitizer almost none do.)
  EXPECT_GE(mid_write, kKills / 2);
  EXPECT_LE(left_behind, mid_write);
}

// A state directory on a full file system: the write fails, the target and
// the directory stay as they were, and a later write goes through.
TEST_F(TmpfsTest, FullDiskFailsWithTheFileSystemErrorKeepsTheTargetAndRetries) {
  struct Case {
    std::string name;
    std::string options;
    void (TmpfsTest::*fill)();
  };
  const PeerList old_list = Devices(3, "old");
  const PeerList new_list = Devices(60, "new");
  for (const auto& c : std::vector<Case>{
           // The temporary file is created, then its write runs out of space.
           {"no free block", "size=64k", &TmpfsTest::FillSpace},
           // The temporary file cannot be created at all.
           {"no free inode", "size=1m,nr_inodes=8", &TmpfsTest::FillInodes},
       }) {
    SCOPED_TRACE(c.name);
    Mount(c.options);
    const std::string path = Path("peers.json");
    ASSERT_TRUE(Write(path, old_list));
    (this->*c.fill)();
    const auto names = Names(dir_);

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = Write(path, new_list);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ENOSPC)) << r.error().text();
      EXPECT_EQ(r.error().text(), std::strerror(ENOSPC));
      EXPECT_EQ(Names(dir_), names) << "a temporary file was left";
      PeerList read_back;
      ASSERT_TRUE(ReadUnbounded(path, read_back));
      EXPECT_EQ(read_back, old_list);
    }

    // Room again: the next write goes through.
    FreeOne();
    ASSERT_TRUE(Write(path, new_list));
    PeerList read_back;
    ASSERT_TRUE(ReadUnbounded(path, read_back));
    EXPECT_EQ(read_back, new_list);
    Unmount();
  }
}

}  // namespace
}  // namespace statefile
