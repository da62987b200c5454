/*
 * Checks reading and replacing state files against the real file system, with Path and Put staging
 * files in a directory made fresh for each StateFileTest case. A case calls Read, Bytes or Write,
 * turns the result into a string through Text, and then uses Content, Mode and Temps to see what
 * the call left on disk. Owner cases hand files to another uid, which takes root privilege. Some
 * cases change the umask, the file-size limit, a signal handler or the working directory; these
 * belong to the whole process, so each is put back before the results are judged, and cases must
 * not share a process concurrently.
 */
#include "internal/statefile/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/connectprotocol/protocol_json.h"

namespace testrec {
// A one-member record that takes Read through jsonmap's DecodeLenient for a single record;
// PeerList goes through the overload declared beside it.
struct Rec {
  std::string Name;
  friend bool operator==(const Rec&, const Rec&) = default;
};
}  // namespace testrec

template <>
struct jsonmap::RecordFields<testrec::Rec> {
  // The table has static storage because the returned span only points at it; a plain local array
  // would be gone by the time the decoder walks it.
  static std::span<const Field<testrec::Rec>> Get() {
    static constexpr Field<testrec::Rec> kFields[] = {
        {"name", &testrec::Rec::Name}};
    return kFields;
  }
};

namespace statefile {
namespace {

namespace fs = std::filesystem;
using connectprotocol::Device;
using connectprotocol::PeerList;

// Must differ from the effective uid of the test run, or the wrong-owner cases would be accepted.
constexpr uid_t kOtherUser = 65534;

// A fresh directory (mode 0700, ours) removed with everything in it.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/statefile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates `path` holding `content` with exactly `mode`.
  static void Put(const std::string& path, std::string_view content,
                  mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    // open's mode is cut down by the umask, fchmod's is not. Working on the open descriptor also
    // allows modes such as 0000 that would bar a later open.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  }

  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Looks at the name itself, not through a link, and keeps the setuid, setgid and sticky bits, so
  // a stray special bit fails a comparison with 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Names in `dir` left by a write.
  static std::vector<std::string> Temps(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n.starts_with(".velnor-write-")) out.push_back(n);
    }
    return out;
  }

  std::string dir_;
};

// Folds success and failure into one string, so a table can name either outcome in a single
// column.
std::string Text(const Result<void>& r) { return r ? "ok" : r.error().text(); }

// Only the nine permission bits count: 04600 & 0777 is 0600 and passes, while 0400 and 0700 fail
// although they give others nothing. The 0000 case relies on root being able to open the file, so
// that the refusal comes from the check and not from open.
TEST_F(StateFileTest, TrustRuleOfTheOpenedFile) {
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string want;
  };
  const uid_t me = geteuid();
  for (const auto& c : std::vector<Case>{
           {0600, me, "ok"},
           {04600, me, "ok"},
           {01600, me, "ok"},
           {0644, me, "untrusted state file"},
           {0640, me, "untrusted state file"},
           // Writable by others without being readable by them.
           {0620, me, "untrusted state file"},
           {0602, me, "untrusted state file"},
           {0400, me, "untrusted state file"},
           {0700, me, "untrusted state file"},
           {0600, kOtherUser, "untrusted state file"},
           {0000, kOtherUser, "untrusted state file"},
       }) {
    std::string p = Path("f");
    Put(p, "[]", c.mode);
    ASSERT_EQ(::chown(p.c_str(), c.owner, -1), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);  // chown drops setuid
    PeerList list;
    EXPECT_EQ(Text(Read(p, list)), c.want) << std::oct << c.mode;
    ::unlink(p.c_str());
  }
}

TEST_F(StateFileTest, LinksAndNonRegularFiles) {
  Put(Path("real"), "[]");
  PeerList list;

  // A final symlink is never followed, even to a trusted file.
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("link").c_str()), 0);
  // ELOOP is open's own answer to O_NOFOLLOW on a symlink; the trust check is never reached.
  auto r = Read(Path("link"), list);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ELOOP)) << r.error().text();

  // A linked directory earlier in the path is followed.
  ASSERT_EQ(::symlink(dir_.c_str(), Path("dirlink").c_str()), 0);
  EXPECT_EQ(Text(Read(Path("dirlink/real"), list)), "ok");

  // A second hard link, also inside the same directory.
  Put(Path("twice"), "[]");
  ASSERT_EQ(::link(Path("twice").c_str(), Path("twice2").c_str()), 0);
  EXPECT_EQ(Text(Read(Path("twice"), list)), "untrusted state file");

  // Mode 0600 matches a trusted file's bits, so the file type alone has to cause the refusal.
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0600), 0);
  EXPECT_EQ(Text(Read(Path("d"), list)), "untrusted state file");

  r = Read(Path("missing"), list);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ENOENT));
  // "real" is a regular file used as a directory, hence ENOTDIR rather than ENOENT.
  r = Read(Path("real/below"), list);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ENOTDIR));
}

TEST_F(StateFileTest, SizeLimit) {
  // Well-formed content of exactly the limit, then one byte more.
  std::string exact = "null" + std::string(kReadLimit - 4, ' ');
  Put(Path("exact"), exact);
  Put(Path("over"), exact + " ");
  PeerList list;
  EXPECT_EQ(Text(Read(Path("exact"), list)), "ok");
  EXPECT_EQ(Text(Read(Path("over"), list)), "state read failed");

  // ReadUnbounded decodes a longer file in full.
  Device d;
  d.Name = std::string(2 * kReadLimit, 'n');
  d.ID = "last";
  // The long name sits in the second record, so a read cut off at the limit could not return both.
  PeerList big{{Device{}, d}};
  Put(Path("big"), connectprotocol::Encode(big));
  EXPECT_EQ(Text(Read(Path("big"), list)), "state read failed");
  PeerList back;
  ASSERT_EQ(Text(ReadUnbounded(Path("big"), back)), "ok");
  EXPECT_EQ(back, big);

  // ReadBytes with a small limit: limit bytes pass, limit+1 fail.
  Put(Path("five"), "12345");
  EXPECT_EQ(ReadBytes(Path("five"), 5).value_or("fail"), "12345");
  EXPECT_FALSE(ReadBytes(Path("five"), 4));
  EXPECT_EQ(ReadBytes(Path("five"), 0).value_or("fail"), "12345");
}

TEST_F(StateFileTest, ContentDecoding) {
  // An empty file is a JSON error, not a read failure.
  Put(Path("empty"), "");
  PeerList list;
  // ReadBytes succeeds with an empty string here, and the decoder is what fails.
  auto r = Read(Path("empty"), list);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text(), "state read failed");

  testrec::Rec rec{"before"};
  Put(Path("rec"), "{\"name\":\"x\",\"other\":1}\n");
  EXPECT_EQ(Text(Read(Path("rec"), rec)), "ok");
  EXPECT_EQ(rec.Name, "x");
  // Text after the value is an error, and the failed decode leaves the record as it was, even
  // though a complete object came first.
  Put(Path("rec"), "{\"name\":\"y\"} x");
  EXPECT_FALSE(Read(Path("rec"), rec));
  EXPECT_EQ(rec.Name, "x");
  Put(Path("rec"), "[]");
  EXPECT_FALSE(Read(Path("rec"), rec));
  // For a record, null succeeds and changes nothing; for a list, below, it empties what was there.
  Put(Path("rec"), "null");
  EXPECT_EQ(Text(Read(Path("rec"), rec)), "ok");
  EXPECT_EQ(rec.Name, "x");

  Put(Path("list"), "{}");
  EXPECT_FALSE(Read(Path("list"), list));
  Put(Path("list"), "null");
  list = PeerList{{Device{}}};
  EXPECT_EQ(Text(Read(Path("list"), list)), "ok");
  EXPECT_TRUE(list.devices.empty());
  // The key matches "id" regardless of case, and the unknown member is skipped.
  Put(Path("list"), "[{\"ID\":\"a\",\"extra\":true}]");
  EXPECT_EQ(Text(Read(Path("list"), list)), "ok");
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].ID, "a");
}

TEST_F(StateFileTest, WriteGivesModeAndContentWhateverTheUmask) {
  Device d;
  d.ID = "<a&b>";
  const PeerList list{{d}};
  const std::string want =
      R"([{"id":"\u003ca\u0026b\u003e","name":"","site_id":"","site_name":"",)"
      R"("enterprise_id":"","enterprise_name":"","public_key":"",)"
      R"("awg_public_key":"","address":"","exchange":"","revoked":false}])";
  // Under 0277 a file created with 0600 would end up 0400, so creation mode alone cannot give the
  // result. From the second mask on, the write also replaces an existing target.
  for (mode_t mask : {0277, 0077, 0022}) {
    mode_t old = ::umask(mask);
    auto r = Write(Path("peers.json"), list);
    ::umask(old);
    ASSERT_EQ(Text(r), "ok") << std::oct << mask;
    EXPECT_EQ(Mode(Path("peers.json")), 0600u) << std::oct << mask;
    EXPECT_EQ(Content(Path("peers.json")), want);
    EXPECT_TRUE(Temps(dir_).empty());
  }
  // What was written reads back through the trust rule.
  PeerList back;
  ASSERT_EQ(Text(Read(Path("peers.json"), back)), "ok");
  EXPECT_EQ(back, list);

  // An absent list and an empty one stay distinct on disk: null against [].
  EXPECT_EQ(Text(Write(Path("absent.json"), PeerList::Absent())), "ok");
  EXPECT_EQ(Content(Path("absent.json")), "null");
  EXPECT_EQ(Text(Write(Path("empty.json"), PeerList{})), "ok");
  EXPECT_EQ(Content(Path("empty.json")), "[]");
}

TEST_F(StateFileTest, BytesReplacesOurFileAndKeepsTheRequestedMode) {
  // The target rule is looser than the read rule: a 0644 file may be replaced, though Read would
  // refuse it.
  Put(Path("t"), "old content", 0644);
  ASSERT_EQ(Text(Bytes(Path("t"), "new", 0600)), "ok");
  EXPECT_EQ(Content(Path("t")), "new");
  EXPECT_EQ(Mode(Path("t")), 0600u);

  // The explicit length keeps the NUL and the byte after it.
  ASSERT_EQ(Text(Bytes(Path("u"), std::string("a\0b", 3), 0640)), "ok");
  EXPECT_EQ(Content(Path("u")), std::string("a\0b", 3));
  EXPECT_EQ(Mode(Path("u")), 0640u);

  // Unclean spellings of the same directory.
  ASSERT_EQ(Text(Bytes(dir_ + "//./v", "x", 0600)), "ok");
  EXPECT_EQ(Content(Path("v")), "x");
  EXPECT_TRUE(Temps(dir_).empty());
}

TEST_F(StateFileTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  Put(Path("t"), "old", 0600);
  // A file-size limit makes the write of the temporary file fail midway.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Without this, exceeding the limit would kill the process with SIGXFSZ instead of making write
  // return EFBIG.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again afterwards. The limit covers every file
  // this process writes, so it is lifted before anything is reported.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = Bytes(Path("t"), "longer than four bytes", 0600);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(EFBIG)) << r.error().text();
  EXPECT_EQ(Content(Path("t")), "old");
  EXPECT_TRUE(Temps(dir_).empty());
}

TEST_F(StateFileTest, BytesRefusesUntrustedTargets) {
  Put(Path("pointed"), "pointed", 0600);
  ASSERT_EQ(::symlink(Path("pointed").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
  Put(Path("hard"), "hard", 0600);
  ASSERT_EQ(::link(Path("hard").c_str(), Path("hard2").c_str()), 0);
  Put(Path("theirs"), "theirs", 0600);
  ASSERT_EQ(::chown(Path("theirs").c_str(), kOtherUser, -1), 0);

  // One name for each broken rule: a symlink, a directory, a second hard link, a foreign owner.
  for (const std::string name : {"link", "sub", "hard", "theirs"}) {
    EXPECT_EQ(Text(Bytes(Path(name), "new", 0600)), "untrusted target") << name;
  }
  // readlink adds no terminator; the zeroed buffer and the spared last byte supply it.
  char target[256] = {};
  ASSERT_GT(::readlink(Path("link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(target, Path("pointed"));
  EXPECT_EQ(Content(Path("pointed")), "pointed");
  EXPECT_EQ(Content(Path("hard")), "hard");
  EXPECT_EQ(Content(Path("theirs")), "theirs");
  EXPECT_TRUE(Temps(dir_).empty());
}

TEST_F(StateFileTest, DirectoryTrustRule) {
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string want;
  };
  const uid_t me = geteuid();
  for (const auto& c : std::vector<Case>{
           {0700, me, "ok"},
           {0755, me, "ok"},
           {01755, me, "ok"},
           {02755, me, "ok"},
           {0775, me, "untrusted state directory"},
           {0757, me, "untrusted state directory"},
           {0777, me, "untrusted state directory"},
           {0700, kOtherUser, "untrusted state directory"},
       }) {
    const std::string d = Path("state");
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), c.owner, -1), 0);
    // Set after mkdir because the umask could strip the group and other write bits under test.
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    EXPECT_EQ(Text(CheckDirectory(d)), c.want) << std::oct << c.mode;
    EXPECT_EQ(Text(Bytes(d + "/peers.json", "[]", 0600)), c.want)
        << std::oct << c.mode;
    // Refusal has to come before a temporary file is created.
    if (c.want != "ok") {
      EXPECT_TRUE(fs::is_empty(d));
    }
    fs::remove_all(d);
  }

  // A link to a trusted directory is refused.
  ASSERT_EQ(::symlink(dir_.c_str(), Path("dirlink").c_str()), 0);
  EXPECT_EQ(Text(CheckDirectory(Path("dirlink"))), "untrusted state directory");
  EXPECT_EQ(Text(Bytes(Path("dirlink") + "/f", "x", 0600)),
            "untrusted state directory");
  // dirlink points at dir_, so a write that followed it would show up here.
  EXPECT_FALSE(fs::exists(Path("f")));

  // A missing directory gives the system's error and creates nothing.
  auto r = Bytes(Path("missing") + "/f", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ENOENT));
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(StateFileTest, BareNameUsesTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto r = Bytes("bare.json", "x", 0600);
  // Opening the directory to all shows that a bare name still has its directory checked, as ".".
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto refused = Bytes("bare2.json", "x", 0600);
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  fs::current_path(old);
  EXPECT_EQ(Text(r), "ok");
  EXPECT_EQ(Content(Path("bare.json")), "x");
  EXPECT_EQ(Text(refused), "untrusted state directory");
}

// A ".." cancels a preceding name, is dropped at the root, and otherwise stays: "a/b/../../.."
// loses a and b to the first two and keeps the third. An empty dir adds no separator, which would
// turn a relative name into one under the root.
TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string dir, name, joined;
  };
  for (const auto& c : std::vector<Case>{
           {"", "peers.json", "peers.json"},
           {".", "peers.json", "peers.json"},
           {"/var/lib/x/", "peers.json", "/var/lib/x/peers.json"},
           {"state//a/./", "peers.json", "state/a/peers.json"},
           {"a/..", "peers.json", "peers.json"},
           {"../..", "peers.json", "../../peers.json"},
           {"/..", "peers.json", "/peers.json"},
       }) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir;
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/b/../../.."), "..");
  EXPECT_EQ(CleanPath("//"), "/");
}

}  // namespace
}  // namespace statefile
