/*
 * Runs the CLI and UI servers in-process on loopback ports and drives them through real sockets,
 * checking line limits, stopping, destruction, accept failures and concurrent writes. Requests
 * reach the recording processors on the servers' own tasks, and the tests then compare the reply,
 * the captured log and the records. A reply read by the client usually serves as the sign that a
 * request was handled, so it comes before a stop or a look at the records. The log and the
 * processor are declared before the server that uses them, because its destructor joins tasks that
 * still call them.
 */
#include "pkg/server/tcp/server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "pkg/common/msgctx.h"
#include "pkg/rt/task.h"
#include "pkg/server/tcp/line_server.h"
#include "pkg/server/tcp/server_test_util.h"

namespace tcp {
namespace {

using namespace testutil;

TEST(AgentServer, ServesALineUpToTheBufferAndClosesOnALongerOne) {
  LogCapture log;
  EchoCli proc;
  AgentServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());

  // Pad the password so the whole request text is exactly n bytes.
  auto line_of = [](size_t n) {
    // The request without a password is 58 bytes, so n = 1023 adds 965 letters, and the "\n"
    // brings the line to exactly kLineBuffer, 1024. An n below 58 would wrap the unsigned
    // subtraction.
    std::string base = CliLine("");
    return CliLine(std::string(n - base.size(), 'p'));
  };
  {
    Client c(server.Port());
    c.Send(line_of(AgentServer::kLineBuffer - 1) + "\n");
    auto reply = c.ReadLine();
    ASSERT_TRUE(reply && !reply->empty());
    EXPECT_NE(reply->find(R"("Type":6,"EndID":9)"), std::string::npos) << *reply;
    // A CRLF line is the same line.
    c.Send(CliLine("crlf") + "\r\n");
    auto crlf = c.ReadLine();
    ASSERT_TRUE(crlf);
    EXPECT_NE(crlf->find(R"("Error":"crlf")"), std::string::npos) << *crlf;
  }
  {
    Client c(server.Port());
    // One byte more than before: 1024 bytes of text and the "\n" make 1025. The line would decode
    // if it were accepted, so only its length can end the connection.
    c.Send(line_of(AgentServer::kLineBuffer) + "\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_TRUE(log.Contains("Agent Server Conn Read Error:[line too long]"));
  // 9 is the default end_id of CliLine; the label is made from the request's own number.
  EXPECT_EQ(proc.labels.front(), "EndID:[9]");
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(AgentServer, BadLinesAreLoggedAndSkippedWithTheConnectionKept) {
  LogCapture log;
  EchoCli proc;
  AgentServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  Client c(server.Port());
  // At most four lines of this test can fail to decode, one fewer than the default
  // max_invalid_lines of 5. One more bad line here could close the connection before "after" is
  // answered.
  c.Send("not json\n");
  // 256 here and 4294967296 below are each one past the largest unsigned value of 8 and of 32
  // bits.
  c.Send(R"({"Type":256,"EndID":1})"
         "\n");
  c.Send(R"({"Type":5,"EndID":4294967296})"
         "\n");
  // A complete request followed by stray text. It carries a password so that the log can be
  // searched for it below.
  c.Send(R"({"Type":5,"EndID":1,"DeactivationRequest":{"Password":"s3cret"}} trailing)"
         "\n");
  c.Send(R"({"Type":7,"EndID":2})"
         "\n");  // the processor answers nothing
  c.Send(CliLine("after") + "\n");
  // The first line to come back must be the one for "after": a reply to any earlier line would be
  // read here instead and fail the comparison.
  auto reply = c.ReadLine();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("Error":"after")"), std::string::npos) << *reply;
  EXPECT_TRUE(log.Contains("Agent Server Request Unmarshal Error:["));
  std::string text = log.Text();
  EXPECT_NE(text.find("Req:[not json]"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "a password reached the log";
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(AgentServer, OneClientAtATime) {
  LogCapture log;
  EchoCli proc;
  AgentServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  // Held by pointer so that the test can disconnect this client while the second one is waiting.
  auto first = std::make_unique<Client>(server.Port());
  first->Send(CliLine("one") + "\n");
  ASSERT_TRUE(first->ReadLine());

  Client second(server.Port());  // the kernel queues it; the server does not serve it yet
  second.Send(CliLine("two") + "\n");
  // The request is already sent, so 200 ms without a line means that nobody is serving this
  // connection.
  EXPECT_EQ(second.ReadLine(200ms), std::nullopt);
  first.reset();  // the first client leaves: the second is served
  auto reply = second.ReadLine();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("Error":"two")"), std::string::npos);
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(AgentServer, IdleClientIsClosedAndDoesNotHoldUpAStop) {
  LogCapture log;
  EchoCli proc;
  ServerOptions opts = TestOptions();
  // Replaces the 30 s of TestOptions; the client below sends nothing, so this limit is what closes
  // it.
  opts.cli_line_limit = 100ms;
  AgentServer server("127.0.0.1:0", &proc, opts);
  ASSERT_FALSE(server.Run());
  {
    Client idle(server.Port());
    EXPECT_TRUE(idle.WaitClosed());
  }
  // A client that is connected but silent when the stop comes.
  AgentServer server2("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server2.Run());
  Client silent(server2.Port());
  silent.Send(CliLine("x") + "\n");
  // The reply shows that the connection was accepted and served, so the stop finds the server
  // waiting for the next line and not for a new client.
  ASSERT_TRUE(silent.ReadLine());
  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 5s);
  // The 5 s budget is well below the 30 s line limit, so a stop that merely waited for the
  // client's next line would return a deadline error here.
  EXPECT_FALSE(server2.Stop(ctx));
  EXPECT_TRUE(silent.WaitClosed());
  cancel();
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(AgentServer, StopWaitsForTheRequestInProgressWithinTheBudget) {
  LogCapture log;
  EchoCli proc;
  // Set before the server runs, because the processor reads this plain bool on the server's task.
  proc.block = true;
  AgentServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  Client c(server.Port());
  c.Send(CliLine("slow") + "\n");
  // Returns once the processor is inside the call, which makes sure that the stop meets a request
  // in progress and not an unread line.
  proc.entered.Recv();

  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 50ms);
  rt::Error err = server.Stop(ctx);
  EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded())) << err.text();
  // The reply may still go out afterwards.
  proc.release.Close();
  // Closing `release` lets the processor return. The reply arriving now shows that the stop that
  // ran out of time left the connection usable.
  auto reply = c.ReadLine();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("Error":"slow")"), std::string::npos);
  cancel();
}

// Destruction without a stop (a failed start, a test) ends the connection being served and joins
// the accept task, which must not reach into the server while it is being torn down.
TEST(AgentServer, DestroyedWhileServingAClientEndsItsConnection) {
  LogCapture log;
  EchoCli proc;
  auto server = std::make_unique<AgentServer>("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server->Run());
  Client c(server->Port());
  c.Send(CliLine("x") + "\n");
  // Waits until the connection is being served, so that the destruction below has a live one to
  // end.
  ASSERT_TRUE(c.ReadLine());
  server.reset();
  EXPECT_TRUE(c.WaitClosed());

  // A client that arrives while the server is being destroyed: the pause before the destruction
  // grows step by step so that the accept task meets it at every point of taking the connection
  // (a race that the thread sanitizer reports).
  for (int i = 0; i < 200; ++i) {
    auto racing = std::make_unique<AgentServer>("127.0.0.1:0", &proc, TestOptions());
    ASSERT_FALSE(racing->Run());
    Client late(racing->Port());
    // The client has connected by now, and the pause runs from 0 to 1990 microseconds in steps of
    // 10. Destruction can thus fall before, during or after the accept.
    std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
    racing.reset();
  }
}

TEST(Server, PortInUseFailsRunWithTheListenChain) {
  LogCapture log;
  EchoCli proc;
  AgentServer first("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(first.Run());
  const std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  AgentServer second(addr, &proc, TestOptions());
  rt::Error err = second.Run();
  // Compares the whole text, so a missing or doubled prefix at any level of the chain fails the
  // test.
  EXPECT_EQ(err.text(),
            "server start: net listen: listen tcp " + addr + ": bind: address already in use");
  ASSERT_FALSE(first.Stop(rt::Context()));
}

TEST(Server, TransientAcceptFailureIsRetried) {
  LogCapture log;
  EchoCli proc;
  AgentServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  // Made before the limit is lowered, since no descriptor can be opened afterwards. The raw calls
  // let the test place each step on the right side of the limit.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // No descriptor can be made now: the server's accept fails with EMFILE.
  rlimit tight = old;
  // The limit is one more than the highest number allowed. A new descriptor takes the lowest free
  // number, so everything below `client` is in use: with client = 12 the limit is 13, and 0 to 12
  // are taken.
  tight.rlim_cur = static_cast<rlim_t>(client + 1);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  const sockaddr_in a = testsupport::LoopbackAddress(server.Port());
  // Succeeds without the server's accept, because the kernel completes the handshake and queues
  // the connection.
  int rc = ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // Longer than the default accept_retry_pause of 100 ms, which leaves room for a failed accept
  // and a retry while the limit still holds.
  std::this_thread::sleep_for(150ms);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // Checked only after the old limit is back: an ASSERT returns at once and would leave the whole
  // test process without descriptors.
  ASSERT_EQ(rc, 0);
  std::string line = CliLine("later") + "\n";
  ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t)line.size());
  pollfd p{client, POLLIN, 0};
  // Bounds the wait to 5 s, so that the recv below cannot hang if the server never recovers.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[512];
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("later"), std::string::npos);
  ::close(client);
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(UIServer, LineLimitsLabelsAndSilentTypes) {
  LogCapture log;
  RecordingUI proc;
  UIServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  // Same padding as in the CLI test, in a field named "x". The bare request is 28 bytes, so n =
  // 3071 adds 3043 letters, and the "\n" makes 3072, the UI limit.
  auto pad = [](size_t n) {
    std::string base = R"({"type":1,"e2e_id":5,"x":""})";
    return R"({"type":1,"e2e_id":5,"x":")" + std::string(n - base.size(), 'a') + R"("})";
  };
  Client c(server.Port());
  c.Send(pad(UIServer::kLineBuffer - 1) + "\n");
  ASSERT_TRUE(c.ReadLine());
  c.Send(R"({"type":3})"
         "\r\n");  // no reply for a type nobody answers
  c.Send(R"({"type":1})"
         "\n");  // no e2e_id: a number is drawn
  auto reply = c.ReadLine();
  ASSERT_TRUE(reply);
  {
    std::lock_guard lk(proc.mu);
    // One connection is read in order by one task, so the reply to the third request means that
    // all three were recorded, the silent type 3 included.
    ASSERT_EQ(proc.labels.size(), 3u);
    EXPECT_EQ(proc.labels[0], "EndID:[5]");
    // A drawn number cannot be predicted, so only the start of the label is compared.
    EXPECT_EQ(proc.labels[2].rfind("EndID:[", 0), 0u);
  }
  Client longer(server.Port());
  longer.Send(pad(UIServer::kLineBuffer) + "\n");
  EXPECT_TRUE(longer.WaitClosed());
  EXPECT_TRUE(log.Contains("UI Server Conn Read Error:[line too long]"));
  // The other connection is unaffected.
  c.Send(R"({"type":1,"e2e_id":6})"
         "\n");
  EXPECT_TRUE(c.ReadLine());
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(UIServer, DisconnectHookRunsAndStopLeavesConnectionsOpen) {
  LogCapture log;
  RecordingUI proc;
  auto server = std::make_unique<UIServer>("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server->Run());
  uint64_t first_id;
  {
    Client c(server->Port());
    c.Send(R"({"type":1,"e2e_id":1})"
           "\n");
    ASSERT_TRUE(c.ReadLine());
    std::lock_guard lk(proc.mu);
    // The processor stores the connection before it answers, so after the reply `last` is this
    // client's. Leaving the block then disconnects the client.
    first_id = proc.last->id();
  }
  // Polls for up to about a second (200 times 5 ms). The lock is released before each sleep,
  // because the hook needs it to record the disconnect.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(proc.mu);
      if (proc.disconnected.count(first_id)) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lk(proc.mu);
    EXPECT_EQ(proc.disconnected.count(first_id), 1u);
    EXPECT_EQ(proc.open_at_hook.count(first_id), 1u) << "the hook must run before the close";
  }
  Client open(server->Port());
  open.Send(R"({"type":1,"e2e_id":2})"
            "\n");
  ASSERT_TRUE(open.ReadLine());
  ASSERT_FALSE(server->Stop(rt::Context()));
  open.Send(R"({"type":1,"e2e_id":3})"
            "\n");
  EXPECT_TRUE(open.ReadLine()) << "a stop must not end open UI connections";
  server.reset();  // destruction ends them and joins their tasks
  EXPECT_TRUE(open.WaitClosed());
}

TEST(Conn, ConcurrentWritersNeverInterleaveLines) {
  LogCapture log;
  RecordingUI proc;
  UIServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  Client c(server.Port());
  c.Send(R"({"type":1,"e2e_id":1})"
         "\n");
  ASSERT_TRUE(c.ReadLine());
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lk(proc.mu);
    // Keeps the connection beyond the request and writes to it from other threads, as a processor
    // may with a subscribed client.
    conn = proc.last;
  }
  constexpr int kWriters = 8, kLines = 200;
  rt::Tasks writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.Go([conn, w] {
      // Length and letter both name the writer: writer 3 sends 1003 times "d". Mixed or cut lines
      // therefore show up in the checks below.
      const std::string line = std::string(1000 + w, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) {
        // The deadline belongs to the connection, so the writers keep moving the same one forward.
        conn->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
        ASSERT_FALSE(conn->Write(line));
      }
    });
  }
  int got = 0;
  // Reads while the writers are still running. Together they send about 1.6 MB, and waiting for
  // them first could leave them blocked on full socket buffers.
  while (got < kWriters * kLines) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line && !line->empty());
    char ch = (*line)[0];
    // Lines of different writers may come in any order, so the expected length is taken from the
    // first letter: "d" gives 1003.
    ASSERT_EQ(line->size(), static_cast<size_t>(1000 + (ch - 'a')));
    ASSERT_EQ(line->find_first_not_of(ch), std::string::npos) << "interleaved line";
    ++got;
  }
  writers.Wait();
  ASSERT_FALSE(server.Stop(rt::Context()));
}

TEST(Conn, AWriteThatTimesOutPartWayClosesTheConnection) {
  LogCapture log;
  RecordingUI proc;
  UIServer server("127.0.0.1:0", &proc, TestOptions());
  ASSERT_FALSE(server.Run());
  Client c(server.Port());  // never reads what the server writes
  c.Send(R"({"type":3,"e2e_id":1})"
         "\n");
  std::shared_ptr<Conn> conn;
  // Type 3 gets no reply to wait for, so the test polls for up to about 2 s until the processor
  // has recorded the connection.
  for (int i = 0; i < 400 && !conn; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(proc.mu);
    conn = proc.last;
  }
  ASSERT_TRUE(conn);
  // 32 MiB, meant to overfill the socket buffers of a client that does not read, so that the write
  // stops part way.
  const std::string huge(32 << 20, 'x');
  conn->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
  rt::Error err = conn->Write(huge);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
  // Part of a line may already be out, and anything written after it would be read as its
  // continuation; hence the connection must end.
  EXPECT_TRUE(conn->IsShutdown());
  conn.reset();
  ASSERT_FALSE(server.Stop(rt::Context()));
}

// Input that decodes comes back written anew: the escaped key turns into "password" and the spaces
// around the colon go. Input that does not decode keeps its spacing, and a value that is cut off
// is masked to the end. An empty value stays empty, and "password" as a value is left alone.
TEST(MaskSecrets, HidesPasswordsAndHashesInAnyCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"Password":"hunter2"})", R"({"Password":"*****"})"},
      {R"({"pass\u0077ord":"hunter2","x":[{"Hash":"h"}]})",
       R"({"password":"*****","x":[{"Hash":"*****"}]})"},
      {R"({"type":2,"hash" : "abc\"def","code":"x"} tail)",
       R"({"type":2,"hash" : "*****","code":"x"} tail)"},
      {R"({"type":2,"hash" : "abc","code":"x"})", R"({"type":2,"hash":"*****","code":"x"})"},
      {R"({"PASSWORD":""})", R"({"PASSWORD":""})"},
      {R"({"password":"cut off)", R"({"password":"*****)"},
      {R"({"note":"password","x":1})", R"({"note":"password","x":1})"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tcp
