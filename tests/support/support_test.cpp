#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/datagram.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/pattern.h"
#include "tests/support/process.h"

namespace testsupport {
namespace {

// What the transfer tests rely on: no 8-byte word repeats within a stream of a few MiB, streams
// of different seeds differ, and a moved or changed byte is found where it is.
TEST(PatternTest, NoWordRepeatsAndAMovedByteIsFound) {
  constexpr size_t kBytes = 4 << 20;
  std::vector<uint8_t> a(kBytes);
  FillPattern(1, 0, std::span(a));
  std::vector<uint64_t> words(kBytes / 8);
  std::memcpy(words.data(), a.data(), kBytes);
  std::sort(words.begin(), words.end());
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
  EXPECT_NE(PatternString(1, 64), PatternString(2, 64));
  // A part checked at its offset in the stream.
  EXPECT_EQ(PatternMismatch(1, 1000, std::span<const uint8_t>(a).subspan(1000, 5000)), 5000u);
  // The same bytes one word later, as a wrong slice offset would hand them on.
  EXPECT_EQ(PatternMismatch(1, 1000, std::span<const uint8_t>(a).subspan(1008, 5000)), 0u);
  a[3000] ^= 1;
  EXPECT_EQ(PatternMismatch(1, 0, std::span<const uint8_t>(a)), 3000u);
}

TEST(TempDirTest, PrivateAndRemovedWithWhatItHolds) {
  std::string path;
  {
    TempDir dir("support-test-");
    path = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    WriteFile(dir / "sub/f", std::string("a\0b\n", 4));
    EXPECT_EQ(ReadFile(dir / "sub/f"), std::string("a\0b\n", 4));
    WriteFile(dir / "sub/f", "c");  // replaced, not appended
    EXPECT_EQ(ReadFile(dir / "sub/f"), "c");
    EXPECT_EQ(ReadFile(dir / "missing"), "");
    EXPECT_TRUE(Exists(dir / "sub"));
    EXPECT_FALSE(Exists(dir / "missing"));
  }
  EXPECT_FALSE(Exists(path));
}

TEST(EventuallyTest, SeesAnotherThreadsEffectAndGivesUpAtTheBound) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }, 10s));
  t.join();
  int calls = 0;
  EXPECT_FALSE(Eventually(
      [&] {
        ++calls;
        return false;
      },
      30ms));
  EXPECT_GE(calls, 2);  // polled, and once more at the end
}

// A client over one end of a socketpair; the test writes the other end.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = std::make_unique<LineClient>(AdoptFd{fds[0]});
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void Write(const std::string& s) const {
    ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string ReadPeer() const {
    char b[256];
    const ssize_t n = ::read(peer, b, sizeof b);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
  }
  std::unique_ptr<LineClient> client;
  int peer = -1;
};

TEST(LineClientTest, LinesInAnyChunkingComeOutWholeAndInOrder) {
  Pair p;
  p.Write("one\ntw");
  EXPECT_EQ(p.client->ReadLine(), "one");
  EXPECT_EQ(p.client->ReadLine(50ms), std::nullopt);  // half a line is not a line
  p.Write("o\n{\"k\":1}\n\n{\"type\":13}\n");
  EXPECT_EQ(p.client->ReadLine(), "two");
  auto j = p.client->ReadJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["k"], 1);
  EXPECT_EQ(p.client->ReadLine(), "");  // an empty line is a line
  auto found = p.client->ReadUntil([](const LineClient::json& ev) { return ev["type"] == 13; });
  ASSERT_TRUE(found);
  EXPECT_TRUE(p.client->Idle());
  p.Write("x\n");
  EXPECT_FALSE(p.client->Idle());

  p.client->SendLine("hello");
  p.client->SendJSON(LineClient::json{{"a", "<"}});
  p.client->Send("raw");
  std::string got;
  while (got.size() < 19) got += p.ReadPeer();
  EXPECT_EQ(got, "hello\n{\"a\":\"<\"}\nraw");
}

TEST(LineClientTest, TellsAPeerThatClosedFromOneThatIsSilent) {
  {
    Pair p;
    EXPECT_FALSE(p.client->WaitClosed(50ms));  // silent
    p.Write("late\n");
    EXPECT_FALSE(p.client->WaitClosed(50ms));  // a line came first
    ::close(p.peer);
    p.peer = -1;
    EXPECT_TRUE(p.client->WaitClosed());
  }
  {
    Pair p;
    p.Write("partial");
    ::close(p.peer);
    p.peer = -1;
    EXPECT_EQ(p.client->ReadLine(), std::nullopt);  // no time-out wait for a line that cannot come
  }
  {
    Pair p;
    p.Write("{}\n");
    EXPECT_FALSE(p.client->ReadUntil([](const LineClient::json&) { return false; }, 50ms));
  }
}

TEST(LineClientTest, ConnectsToALoopbackListenerAndReportsARefusal) {
  const BoundSocket held = BindLoopback(0, /*backlog=*/0);
  ASSERT_GE(held.fd, 0);
  ASSERT_NE(held.port, 0);
  const int l = held.fd;
  const uint16_t port = held.port;
  {
    // Bound but not listening: refused, also after trying again for a while.
    LineClient refused(port, 50ms);
    EXPECT_FALSE(refused.connected());
  }
  ASSERT_EQ(::listen(l, 4), 0);
  LineClient c(port);
  ASSERT_TRUE(c.connected());
  const int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  c.SendLine("ping");
  c.CloseWrite();
  std::string got;
  char b[64];
  for (ssize_t n; (n = ::read(s, b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
  EXPECT_EQ(got, "ping\n");  // then end-of-stream
  ::close(s);
  ::close(l);
}

TEST(LoopbackPortTest, AFreePortCanBeTakenAndItsListenerIsNamed) {
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(TCPListenerHolders(port), "");
  BoundSocket held = BindLoopback(port, /*backlog=*/0);
  ASSERT_GE(held.fd, 0);
  EXPECT_EQ(TCPListenerHolders(port), "");  // bound, not listening: no listener to name
  ASSERT_EQ(::listen(held.fd, 1), 0);
  EXPECT_THAT(TCPListenerHolders(port),
              ::testing::StartsWith("pid " + std::to_string(::getpid()) + " ("));
  EXPECT_THAT(TCPListenerHolders(port), ::testing::HasSubstr("testsupport_test"));
  ::close(held.fd);
  EXPECT_EQ(TCPListenerHolders(port), "");

  const std::vector<uint16_t> ports = FreeLoopbackPorts(3);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 3u);
}

TEST(DatagramListenerTest, ReceivesEachDatagramWholeAndRemovesItsSocketFile) {
  TempDir dir("support-test-");
  const std::string path = dir / "sock";
  {
    DatagramListener l(path);
    ASSERT_TRUE(l.bound());
    EXPECT_TRUE(Exists(path));
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    for (const std::string d : {"READY=1\nSTATUS=x", "", "two"}) {
      ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(d.size()));
    }
    ::close(s);
    EXPECT_EQ(l.Next(), "READY=1\nSTATUS=x");
    EXPECT_EQ(l.Next(), "");
    EXPECT_EQ(l.Next(), "two");
    EXPECT_EQ(l.Next(20ms), std::nullopt);
    DatagramListener taken(path);  // the path is in use
    EXPECT_FALSE(taken.bound());
  }
  EXPECT_FALSE(Exists(path));
  DatagramListener tooLong("/" + std::string(200, 'x'));
  EXPECT_FALSE(tooLong.bound());
}

TEST(ProcessTest, ExitCodeOutputEnvironmentAndInput) {
  TempDir dir("support-test-");
  ::setenv("SUPPORT_TEST_KEPT", "kept", 1);
  ::setenv("SUPPORT_TEST_OVERRIDDEN", "old", 1);
  ::setenv("NOTIFY_SOCKET", "/run/nowhere", 1);
  Process p("/bin/sh", "sh",
            {"-c",
             "echo \"$0 $SUPPORT_TEST_KEPT $SUPPORT_TEST_OVERRIDDEN ${NOTIFY_SOCKET-unset}\"; "
             "read line; echo \"got $line\" >&2; exit 3"},
            {{"SUPPORT_TEST_OVERRIDDEN", "new"}}, dir.path(), "sh", /*stdinPipe=*/true);
  ::unsetenv("SUPPORT_TEST_KEPT");
  ::unsetenv("SUPPORT_TEST_OVERRIDDEN");
  ::unsetenv("NOTIFY_SOCKET");
  p.WriteStdin("input\n");
  EXPECT_EQ(p.WaitExit(), 3);
  EXPECT_EQ(p.WaitExit(), 3);  // asked again: the same answer
  EXPECT_EQ(p.Stdout(), "sh kept new unset\n");
  EXPECT_EQ(p.Stderr(), "got input\n");

  Process sleeper("/bin/sleep", "sleep", {"600"}, {}, dir.path(), "sleeper");
  EXPECT_EQ(sleeper.WaitExit(20ms), std::nullopt);
  sleeper.Signal(SIGTERM);
  EXPECT_EQ(sleeper.WaitExit(), 128 + SIGTERM);

  Process missing(dir / "no-such-program", "x", {}, {}, dir.path(), "missing");
  EXPECT_EQ(missing.WaitExit(), 127);
}

// A sanitizer's exit status fails the test that started the program, with the report, however
// the test learns of it: waiting for the program, or letting it go after it ended by itself.
TEST(ProcessTest, ASanitizersStatusFailsTheTestWithTheReport) {
  TempDir dir("support-test-");
  const std::string report = dir / "takeover.log";
  WriteFile(report, "==1==ERROR: AddressSanitizer: heap-use-after-free\n");
  EXPECT_NONFATAL_FAILURE(
      {
        Process p("/bin/sh", "sh", {"-c", "echo SUMMARY: UndefinedBehaviorSanitizer >&2; exit 82"},
                  {}, dir.path(), "ubsan");
        EXPECT_EQ(p.WaitExit(), 82);
      },
      "ubsan (pid");
  EXPECT_NONFATAL_FAILURE(
      {
        Process p("/bin/sh", "sh", {"-c", "exit 81"}, {}, dir.path(), "asan");
        p.AlsoReportsTo(report);
        // Ended and not yet waited for: a zombie.
        const std::string stat = "/proc/" + std::to_string(p.pid()) + "/stat";
        EXPECT_TRUE(Eventually([&] { return ReadFile(stat).find(") Z ") != std::string::npos; }));
      },
      "heap-use-after-free");
  // Any other status is the test's to judge.
  Process p("/bin/sh", "sh", {"-c", "exit 1"}, {}, dir.path(), "plain");
  EXPECT_EQ(p.WaitExit(), 1);
}

TEST(ShellTest, OutputAndErrorTogetherWithTheStatus) {
  auto r = Shell("echo out; echo err >&2; exit 2");
  EXPECT_EQ(r.output, "out\nerr\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 2);
  // A redirection at the command's end stays in force.
  r = Shell("ls /nonexistent-dir 2>/dev/null");
  EXPECT_EQ(r.output, "");
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace testsupport
