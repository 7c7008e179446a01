// The loopback servers under clients that misbehave on purpose: floods of idle connections, idle
// or vanished CLI clients, lines built to forge log entries, and a process out of threads.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/clients/tcp/client.h"
#include "pkg/rt/task.h"
#include "pkg/server/tcp/line_server.h"
#include "pkg/server/tcp/server.h"
#include "pkg/server/tcp/server_test_util.h"

namespace tcp {
namespace {

using namespace testutil;

const std::string kSubscribe = R"({"type":1})"
                               "\n";

// A raw client socket connected to 127.0.0.1:`port`, or -1.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = testsupport::LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection of `fd` (its end of stream is waiting).
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The process's descriptor limit lowered for a scope, as tight as a service's would be.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(size_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit tight = old_;
    tight.rlim_cur = std::min<rlim_t>(limit, old_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// Sends one byte every few milliseconds without ever ending a line, until the server closes.
class Trickler {
 public:
  explicit Trickler(uint16_t port) : fd_(Connect(port)) {
    tasks_.Go([this] {
      while (!stop_) {
        if (::send(fd_, "x", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Trickler() {
    stop_ = true;
    tasks_.Wait();
    ::close(fd_);
  }
  bool Closed() { return ClosedByPeer(fd_); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  rt::Tasks tasks_;
};

// One tray application subscribed before the flood, 1,100 idle connections that never send a
// byte, and a descriptor limit with room for the flood's client ends but not for a server end per
// connection as well: the tray keeps its answers, kalto is answered during the flood, and a fresh
// tray application is answered once the idle connections are gone.
TEST(UIServer, AFloodOfIdleConnectionsLeavesBothServersAnswering) {
  constexpr size_t kFlood = 1100;
  LogCapture log;
  RecordingUI ui_proc;
  EchoCli cli_proc;
  ServerOptions opts = TestOptions();
  // Long enough for the cap to fill even under a sanitizer, where starting a thread is slow.
  opts.ui_idle_limit = 2s;
  UIServer ui("127.0.0.1:0", &ui_proc, opts);
  AgentServer cli("127.0.0.1:0", &cli_proc, opts);
  ASSERT_FALSE(ui.Run());
  ASSERT_FALSE(cli.Run());
  Client tray(ui.Port());
  tray.Send(kSubscribe);
  ASSERT_TRUE(tray.ReadLine());

  std::vector<int> flood;
  {
    DescriptorLimit limit(OpenDescriptors() + kFlood + 200);
    for (size_t i = 0; i < kFlood; ++i) {
      int fd = Connect(ui.Port());
      if (fd < 0) break;
      flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), kFlood);

    Client kalto(cli.Port());
    ASSERT_TRUE(kalto.connected()) << "no descriptor left for kalto";
    kalto.Send(CliLine("during the flood") + "\n");
    auto reply = kalto.ReadLine(5s);
    ASSERT_TRUE(reply) << "kalto got no answer during the flood";
    EXPECT_NE(reply->find("during the flood"), std::string::npos);

    bool answered = testsupport::Eventually(
        [&] {
          Client fresh(ui.Port());
          if (!fresh.connected()) return false;
          fresh.Send(kSubscribe);
          return fresh.ReadLine(500ms).has_value();
        },
        30s, 10ms);
    EXPECT_TRUE(answered) << "a fresh UI connection was never answered";

    // Subscribed well over the idle limit ago, and still served.
    tray.Send(kSubscribe);
    EXPECT_TRUE(tray.ReadLine(5s));
  }
  EXPECT_TRUE(log.Contains("UI Server Connection Limit Reached:[64] New Connections Refused"));
  for (int fd : flood) ::close(fd);
  ASSERT_FALSE(cli.Stop(rt::Context()));
  ASSERT_FALSE(ui.Stop(rt::Context()));
}

TEST(UIServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  LogCapture log;
  RecordingUI proc;
  ServerOptions opts = TestOptions();
  opts.ui_max_conns = 4;
  opts.ui_idle_limit = std::chrono::hours(1);
  UIServer server("127.0.0.1:0", &proc, opts);
  ASSERT_FALSE(server.Run());
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  auto closed = [&] { return std::count_if(clients.begin(), clients.end(), ClosedByPeer); };
  EXPECT_TRUE(testsupport::Eventually([&] { return closed() == 6; }, 10s));
  std::this_thread::sleep_for(50ms);  // and no more than those
  EXPECT_EQ(closed(), 6);
  EXPECT_EQ(log.Count("UI Server Connection Limit Reached:[4] New Connections Refused"), 1u);

  // A held connection that leaves frees its place.
  for (int& fd : clients) {
    if (!ClosedByPeer(fd)) {
      ::close(fd);
      fd = -1;
      break;
    }
  }
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        Client fresh(server.Port());
        fresh.Send(kSubscribe);
        return fresh.ReadLine(500ms).has_value();
      },
      10s, 10ms));
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(UIServer, OnlyASubscribedConnectionMayStayIdle) {
  LogCapture log;
  RecordingUI proc;
  ServerOptions opts = TestOptions();
  opts.ui_idle_limit = 100ms;
  UIServer server("127.0.0.1:0", &proc, opts);
  ASSERT_FALSE(server.Run());

  Client subscribed(server.Port());
  subscribed.Send(kSubscribe);
  ASSERT_TRUE(subscribed.ReadLine());
  Client silent(server.Port());
  Client unanswered(server.Port());  // a request that gets no answer does not subscribe
  unanswered.Send(R"({"type":3})"
                  "\n");
  Trickler trickler(server.Port());  // bytes that never end a line do not keep it open

  EXPECT_TRUE(silent.WaitClosed(10s));
  EXPECT_TRUE(unanswered.WaitClosed(10s));
  EXPECT_TRUE(testsupport::Eventually([&] { return trickler.Closed(); }, 10s));
  std::this_thread::sleep_for(300ms);  // three idle limits
  subscribed.Send(kSubscribe);
  EXPECT_TRUE(subscribed.ReadLine()) << "a subscribed connection was closed for idleness";
  ASSERT_FALSE(server.Stop(rt::Context()));
}

// A process out of threads (a pids limit) makes a thread start fail: that connection is dropped and
// logged, and the server goes on with the next one.
TEST(UIServer, AThreadThatCannotStartDropsOnlyItsConnection) {
  struct Case {
    const char* name;
    std::function<rt::Result<std::thread>()> fail;
    const char* logged;
  } cases[] = {
      {"error", [] { return rt::Result<std::thread>(rt::NewError("no threads left")); },
       "UI Server Conn Task Start Error:[no threads left]"},
      {"exception",
       []() -> rt::Result<std::thread> {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "UI Server Conn Task Start Error:[thread start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RecordingUI proc;
    ServerOptions opts = TestOptions();
    std::atomic<int> starts{0};
    opts.start_thread = [&](std::function<void()> fn) -> rt::Result<std::thread> {
      if (starts++ == 0) return c.fail();
      return std::thread(std::move(fn));
    };
    UIServer server("127.0.0.1:0", &proc, opts);
    ASSERT_FALSE(server.Run());
    Client dropped(server.Port());
    EXPECT_TRUE(dropped.WaitClosed());
    EXPECT_TRUE(log.Contains(c.logged));
    Client served(server.Port());
    served.Send(kSubscribe);
    EXPECT_TRUE(served.ReadLine());
    ASSERT_FALSE(server.Stop(rt::Context()));
  }
}

// A processor that throws ends only the connection it was serving.
class ThrowingProcessors : public AgentServerMessageProcessor, public UIServerMessageProcessor {
 public:
  rt::Result<std::optional<message::Response>> ProcessAgentServerMessage(
      const rt::Context&, const message::Request&) override {
    throw std::runtime_error("cli \x1b boom");
  }
  void HandleUIClientDisconnect(const rt::Context&, const std::shared_ptr<Conn>&) override {
    ++disconnects;
  }
  rt::Result<std::optional<ui::KaltoEvent>> ProcessUIServerMessage(
      const rt::Context&, const std::shared_ptr<Conn>&, const ui::KaltoRequest&) override {
    throw std::runtime_error("ui boom");
  }
  std::atomic<int> disconnects{0};
};

TEST(Servers, AProcessorThatThrowsEndsOnlyItsConnection) {
  LogCapture log;
  ThrowingProcessors proc;
  AgentServer cli("127.0.0.1:0", &proc, TestOptions());
  UIServer ui("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(cli.Run());
  ASSERT_FALSE(ui.Run());
  for (int round = 0; round < 2; ++round) {
    Client c(cli.Port());
    c.Send(CliLine("x") + "\n");
    EXPECT_TRUE(c.WaitClosed());
    Client u(ui.Port());
    u.Send(kSubscribe);
    EXPECT_TRUE(u.WaitClosed());
  }
  EXPECT_TRUE(log.Contains("Agent Server Conn Task Error:[cli \\x1b boom]"));
  EXPECT_TRUE(log.Contains("UI Server Conn Task Error:[ui boom]"));
  EXPECT_TRUE(testsupport::Eventually([&] { return proc.disconnects.load() == 2; }, 10s));
  ASSERT_FALSE(cli.Stop(rt::Context()));
  ASSERT_FALSE(ui.Stop(rt::Context()));
}

// kalto waits a bounded time for its answer; clients ahead of it that send nothing, or trickle
// bytes without ending a line, must not use that time up.
TEST(AgentServer, IdleClientsDoNotMakeAWaitingKaltoFail) {
  LogCapture log;
  EchoCli proc;
  ServerOptions opts = TestOptions();
  opts.cli_line_limit = 200ms;
  AgentServer server("127.0.0.1:0", &proc, opts);
  ASSERT_FALSE(server.Run());
  Client silent(server.Port());
  Trickler trickler(server.Port());

  tcpclient::ClientOptions kalto_opts;
  kalto_opts.read_timeout = 3s;  // stands for kalto's 22 s, against the 5 s line limit
  tcpclient::AgentClient kalto(
      tcpclient::Client("127.0.0.1:" + std::to_string(server.Port()), kalto_opts));
  message::Request req;
  req.Type = message::TypeDeactivationRequest;
  req.EndID = 7;
  req.DeactivationRequest = message::DeactivationRequest{"after the idle ones"};
  auto resp = kalto.SendReceiveAgentRequest(rt::Context(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  ASSERT_TRUE(resp->DeactivationResponse);
  EXPECT_EQ(resp->DeactivationResponse->Error, "after the idle ones");
  EXPECT_TRUE(silent.WaitClosed(0ms));
  EXPECT_TRUE(trickler.Closed());
  EXPECT_TRUE(log.Contains("Agent Server Conn Read Error:[no complete line in time]"));
  ASSERT_FALSE(server.Stop(rt::Context()));
}

// A kalto that gave up (it reported the failure to its user) must not have its request carried
// out later: it queued behind a slow request and left before the server got to it.
TEST(AgentServer, ARequestWhosePeerHasLeftIsNotActedOn) {
  LogCapture log;
  EchoCli proc;
  proc.block = true;
  AgentServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  Client slow(server.Port());
  slow.Send(CliLine("slow") + "\n");
  proc.entered.Recv();
  {
    Client gone(server.Port());
    gone.Send(CliLine("given up") + "\n");
  }
  proc.release.Close();
  ASSERT_TRUE(slow.ReadLine());
  slow.CloseWrite();
  EXPECT_TRUE(log.Contains("Agent Server Peer Gone, Request Dropped Req:["));
  EXPECT_EQ(proc.calls.load(), 1);
  // The server goes on with the next client.
  Client next(server.Port());
  next.Send(CliLine("next") + "\n");
  EXPECT_TRUE(next.ReadLine());
  ASSERT_FALSE(server.Stop(rt::Context()));
}

// Lines made to forge log entries (escape sequences, carriage returns, a fake "INFO" line) and
// long enough to fill the log: only a few reach the log, cut short and escaped, and the connection
// is closed.
TEST(Servers, AFloodOfInvalidLinesIsCutShortEscapedAndEndsTheConnection) {
  const std::string forged =
      "\x1b[2K\r2024/05/28 10:18:03 INFO Deactivation Successful\x07\x7f\xc2\x9b\xff ";
  const std::string line = forged + std::string(900, 'A') + "\n";
  std::string flood;
  for (int i = 0; i < 10; ++i) flood += line;

  LogCapture log;
  EchoCli cli_proc;
  RecordingUI ui_proc;
  AgentServer cli("127.0.0.1:0", &cli_proc, TestOptions());
  UIServer ui("127.0.0.1:0", &ui_proc, TestOptions());
  ASSERT_FALSE(cli.Run());
  ASSERT_FALSE(ui.Run());
  for (uint16_t port : {cli.Port(), ui.Port()}) {
    Client c(port);
    c.Send(flood);
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  EXPECT_TRUE(log.Contains("Agent Server Conn Closed After [5] Invalid Requests"));
  EXPECT_TRUE(log.Contains("UI Server Conn Closed After [5] Invalid Requests"));
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("Agent Server Request Unmarshal Error:["), 5u);
  EXPECT_EQ(log.Count("UI Server Request Unmarshal Error:["), 5u);
  EXPECT_EQ(cli_proc.calls.load(), 0);
  {
    std::lock_guard lk(ui_proc.mu);
    EXPECT_TRUE(ui_proc.labels.empty());
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view entry(text.data() + start, end - start);
    EXPECT_LT(entry.size(), 1024u) << entry.substr(0, 80);
    for (unsigned char ch : entry) {
      ASSERT_FALSE(ch < 0x20 || ch == 0x7f || ch == 0xff) << "raw byte " << int(ch) << " in log";
    }
    EXPECT_EQ(entry.find("\xc2\x9b"), std::string_view::npos);
    start = end + 1;
  }
  EXPECT_NE(text.find("\\x1b[2K\\x0d2024/05/28"), std::string::npos);
  ASSERT_FALSE(cli.Stop(rt::Context()));
  ASSERT_FALSE(ui.Stop(rt::Context()));
}

// Closing after a few bad lines is no bound for a client that reconnects in a loop: the lines that
// clients cause share one budget per server.
TEST(Servers, ClientsReconnectingInALoopCannotFloodTheLog) {
  LogCapture log;
  RecordingUI proc;
  ServerOptions opts = TestOptions();
  opts.client_log_burst = 20;
  opts.client_log_interval = std::chrono::hours(1);
  UIServer server("127.0.0.1:0", &proc, opts);
  ASSERT_FALSE(server.Run());
  for (int i = 0; i < 30; ++i) {
    Client c(server.Port());
    c.Send("not json\nnot json\nnot json\nnot json\nnot json\n");
    ASSERT_TRUE(c.WaitClosed(10s));
  }
  ASSERT_FALSE(server.Stop(rt::Context()));
  EXPECT_EQ(log.Count("UI Server"), 20u);
}

// A write that fails part-way (here a push to a tray application that stopped reading) shuts the
// connection down; requests it had already sent are not served any more.
class BlockedPushUI : public UIServerMessageProcessor {
 public:
  void HandleUIClientDisconnect(const rt::Context&, const std::shared_ptr<Conn>&) override {
    disconnected = true;
  }
  rt::Result<std::optional<ui::KaltoEvent>> ProcessUIServerMessage(
      const rt::Context&, const std::shared_ptr<Conn>& conn, const ui::KaltoRequest&) override {
    if (calls++ == 0) {
      conn->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
      EXPECT_TRUE(conn->Write(std::string(32 << 20, 'x')));
      EXPECT_TRUE(conn->IsShutdown());
    }
    ui::KaltoEvent ev;
    return std::optional<ui::KaltoEvent>(ev);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> disconnected{false};
};

TEST(UIServer, AConnectionShutDownByAFailedWriteIsNotServedAnyMore) {
  LogCapture log;
  BlockedPushUI proc;
  UIServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  Client c(server.Port());  // never reads
  std::string lines;
  for (int i = 1; i <= 5; ++i) lines += R"({"type":1,"e2e_id":)" + std::to_string(i) + "}\n";
  c.Send(lines);
  EXPECT_TRUE(testsupport::Eventually([&] { return proc.disconnected.load(); }, 10s));
  EXPECT_EQ(proc.calls.load(), 1);
  EXPECT_EQ(log.Count("UI Server Set Write Deadline Error"), 0u);
  EXPECT_EQ(log.Count("UI Server Response Write Error"), 0u);
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(LogSafe, CutsAndEscapesClientText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain {\"a\":1}", "plain {\"a\":1}"},
      {"a\nb\rc\x1b[31md\te\x7f", "a\\x0ab\\x0dc\\x1b[31md\\x09e\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"csi\xc2\x9b"
       "2J nbsp\xc2\xa0",
       "csi\\xc2\\x9b2J nbsp\xc2\xa0"},
      {"bad\xff\xc3(\xe0\x80\x80\xed\xa0\x80", "bad\\xff\\xc3(\\xe0\\x80\\x80\\xed\\xa0\\x80"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.in), c.want) << c.in;
  const std::string long_text(3000, 'z');
  EXPECT_EQ(LogSafe(long_text), std::string(256, 'z') + "...(3000 bytes)");
  EXPECT_LE(LogSafe(std::string(3000, '\x1b')).size(), 256u + 4 + 20);
}

}  // namespace
}  // namespace tcp
