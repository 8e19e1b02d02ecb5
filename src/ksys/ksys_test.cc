/*
 * gtest cases for the ksys helpers. Fd is checked for closing and handing over its descriptor. The
 * file tests each use their own temporary directory to check MakeDirs' modes and errors and
 * WriteFileAtomically's replace modes and cleanup. SplitHostPort and ParsePort are checked with
 * tables of inputs. The ConnectTCP tests dial a loopback listener on a port the kernel picks.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ksys/fd.h"
#include "ksys/files.h"
#include "ksys/tcp.h"
#include "support/temp_dir.h"

namespace ksys {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A missing or unreadable file yields "", because the stream's iterators then give an empty range.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps only the permission bits, dropping the file-type bits, so the result compares with 0700
// and the like. A failed stat is reported with the path and gives 0.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Fd, ClosesOnResetAndHandsOverOnMoveOrRelease) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Fd a(pipeFds[0]);
  Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), pipeFds[0]);
  // After reset the number is closed, so F_GETFD on it fails with EBADF as long as nothing reopens
  // that number in between.
  b.reset();
  EXPECT_EQ(::fcntl(pipeFds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  Fd c(pipeFds[1]);
  const int raw = c.release();
  EXPECT_FALSE(c);
  // close succeeding shows that release left the descriptor open; the test closes it itself.
  EXPECT_EQ(::close(raw), 0);  // still open: release did not close it
}

TEST(MakeDirs, MakesMissingParentsPrivateAndLeavesExistingOnes) {
  testsupport::TempDir tmpDir("ksys");
  const fs::path tmp = tmpDir.path();
  // 0755 differs from the 0700 MakeDirs uses, so the check below can tell that an existing
  // directory was left alone.
  ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
  const fs::path deep = tmp / "a" / "b" / "c";
  // The trailing slash is accepted: its final prefix "…/c/" only meets EEXIST once "…/c" has been
  // made.
  ASSERT_FALSE(MakeDirs(deep.string() + "/"));
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_EQ(ModeOf(tmp), 0755u);          // existing: as it was
  EXPECT_FALSE(MakeDirs(deep.string()));  // again: nothing to do
  EXPECT_FALSE(MakeDirs(""));
}

TEST(MakeDirs, AFileInThePathIsAnErrorNamingIt) {
  testsupport::TempDir tmpDir("ksys");
  const fs::path tmp = tmpDir.path();
  const fs::path file = tmp / "file";
  // A plain file: mkdir gives EEXIST for it and the stat check then reports it.
  std::ofstream(file) << "x";
  ktserr::Err err = MakeDirs(file.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), file.string() + " is not a directory");
  // Here mkdir of "file/below" fails with ENOTDIR, and the error names that prefix.
  err = MakeDirs((file / "below").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(file.string() + "/below"), std::string::npos) << err.Text();
}

TEST(WriteFileAtomically, WritesWholeWithTheModeAndLeavesNoTemporaryFile) {
  testsupport::TempDir tmpDir("ksys");
  const fs::path tmp = tmpDir.path();
  const fs::path path = tmp / "key.pem";
  // Reading back 0640 shows that fchmod sets the mode whatever the umask.
  ASSERT_FALSE(WriteFileAtomically(path.string(), "first", 0640, false));
  EXPECT_EQ(ReadFile(path), "first");
  EXPECT_EQ(ModeOf(path), 0640u);

  // Without replace an existing file stays; with it the new bytes take its place.
  ktserr::Err err = WriteFileAtomically(path.string(), "second", 0600, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), path.string() + " exists already");
  EXPECT_EQ(ReadFile(path), "first");
  // Empty bytes still replace the file: WriteAll writes nothing and the rename goes ahead.
  ASSERT_FALSE(WriteFileAtomically(path.string(), "", 0600, true));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ModeOf(path), 0600u);

  // Only key.pem is left: the temporary files of all three calls, the refused one included, were
  // unlinked.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomically, AMissingDirectoryIsAnError) {
  testsupport::TempDir tmpDir("ksys");
  const fs::path tmp = tmpDir.path();
  // mkostemp fails in the missing "no" directory, and the error names DirOf(path), which is
  // tmp/no.
  ktserr::Err err = WriteFileAtomically((tmp / "no" / "f").string(), "x", 0600, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(tmp.string() + "/no"), std::string::npos) << err.Text();
}

TEST(SplitHostPort, Cases) {
  const struct {
    const char* address;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:3306", true, "127.0.0.1", "3306"},
      {"db.example:http", true, "db.example", "http"},  // not checked here
      {"db.example", true, "db.example", ""},
      {"[::1]:2181", true, "::1", "2181"},
      {"[::1]", true, "::1", ""},
      {"::1:3306", true, "::1", "3306"},  // unbracketed: the last colon splits
      {":3306", true, "", "3306"},
      {"", true, "", ""},
      {"[]:80", true, "", "80"},
      {"host:", false, "", ""},
      {"[::1]:", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[::1]80", false, "", ""},
  };
  for (const auto& c : cases) {
    // Presetting "?" shows that every successful case assigns both outputs, even when they are
    // empty.
    std::string host = "?", port = "?";
    EXPECT_EQ(SplitHostPort(c.address, &host, &port), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

TEST(ParsePort, DigitsFromOneTo65535) {
  const std::pair<const char*, unsigned> good[] = {
      {"1", 1}, {"80", 80}, {"65535", 65535}, {"08080", 8080}};
  for (const auto& [text, want] : good) {
    unsigned port = 0;
    EXPECT_TRUE(ParsePort(text, &port)) << text;
    EXPECT_EQ(port, want) << text;
  }
  // from_chars takes no sign or whitespace, trailing text fails the end check, "99999999999"
  // overflows and "0" is out of range. Each failure leaves the preset 7.
  for (const char* text : {"", "0", "65536", "99999999999", "-1", "+80", " 80", "80 ", "8o"}) {
    unsigned port = 7;
    EXPECT_FALSE(ParsePort(text, &port)) << text;
    EXPECT_EQ(port, 7u) << text;
  }
}

// A listening socket on a free loopback port.
struct Listener {
  // sin_port stays 0 in the bind below, so the kernel picks a free port, which getsockname then
  // reads back.
  Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string port;
  explicit Listener(int backlog) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = std::to_string(ntohs(a.sin_port));
  }
};

TEST(ConnectTCP, ConnectsToAListener) {
  Listener l(1);
  Fd fd;
  // A false (empty) error means the connect succeeded.
  ASSERT_FALSE(ConnectTCP("127.0.0.1", l.port, Clock::now() + std::chrono::seconds(5), &fd));
  ASSERT_TRUE(fd);
  // The connected socket keeps the flags ConnectOne opened it with.
  EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ConnectTCP, AClosedPortIsRefusedWithItsErrno) {
  std::string port;
  {
    Listener l(1);
    port = l.port;
  }  // closed again: nothing listens there now
  Fd fd;
  int code = 0;
  ktserr::Err err =
      ConnectTCP("127.0.0.1", port, Clock::now() + std::chrono::seconds(5), &fd, &code);
  ASSERT_TRUE(err);
  EXPECT_EQ(code, ECONNREFUSED);
  // The text is strerror alone, with no prefix.
  EXPECT_EQ(err.Text(), std::strerror(ECONNREFUSED));
  EXPECT_FALSE(fd);
}

TEST(ConnectTCP, APassedDeadlineTimesOutAndAnUnknownServiceIsTheResolversError) {
  Listener l(1);
  Fd fd;
  int code = 0;
  ktserr::Err err =
      ConnectTCP("127.0.0.1", l.port, Clock::now() - std::chrono::seconds(1), &fd, &code);
  ASSERT_TRUE(err);
  EXPECT_EQ(code, ETIMEDOUT);
  EXPECT_EQ(err.Text(), "connect timed out");
  // A service name /etc/services does not know: the resolver refuses without asking a server.
  err = ConnectTCP("127.0.0.1", "no-such-service", Clock::now() + std::chrono::seconds(5), &fd,
                   &code);
  ASSERT_TRUE(err);
  // A resolver failure sets code to 0 and leaves fd empty.
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fd);
}

}  // namespace
}  // namespace ksys
