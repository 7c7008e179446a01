/*
 * Drives Main end to end over real loopback sockets, and in some tests also runs the built program
 * as a child process. A test scripts a FakeAgent and hands its address to RunKalto, which plants
 * it in ZELT_CLI_ADDR; the test then compares the exit code, both output streams and the bytes
 * that reached the socket. The agent's thread owns the recorded request until it is joined, so a
 * test asks for it after the client has run. RunKalto normally swaps the owner check for one that
 * accepts; tests of the check keep the real one or install a refusing one. Tests that enter a
 * private network namespace assert root first.
 */
#include "cmd/kalto/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/squatter.h"

namespace kalto {
namespace {

using namespace std::chrono_literals;

// An agent stand-in: accepts one connection, records the request line and answers with a
// scripted reply (or misbehaves as told).
class FakeAgent {
 public:
  // kCloseSilently reads the request and closes, so the client meets end of stream without a byte
  // of answer. kNeverAnswer keeps the connection open, so only the client's own read timeout can
  // end the exchange.
  enum class Mode { kReply, kCloseSilently, kNeverAnswer };

  // `wildcard`: listens on 0.0.0.0 rather than 127.0.0.1, as sshd does.
  explicit FakeAgent(std::string reply, Mode mode = Mode::kReply, bool wildcard = false)
      : reply_(std::move(reply)), mode_(mode) {
    const testsupport::BoundSocket s = wildcard ? BindWildcard() : testsupport::BindLoopback(0, 4);
    fd_ = s.fd;
    port_ = s.port;
    // Started last, because Serve reads the members set above. The socket already listens by then,
    // so a client may connect as soon as the constructor returns; the kernel queues it until Serve
    // accepts.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a Serve that still waits for a client, so a test that never connects does
  // not sit out the ten seconds. The descriptor is closed only after the join; closing it earlier
  // would let the thread use a number that had been given to another file.
  ~FakeAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Joins the serving thread first, which makes request_ complete and readable without a lock. It
  // blocks until Serve returns, so the client must have run before.
  std::string request() {
    thread_.join();
    // A thread that does nothing keeps thread_ joinable. Without it a second request() call, as in
    // a failure message, or the destructor would join a finished handle and throw.
    thread_ = std::thread([] {});
    return request_;
  }
  // What arrived so far, without waiting for a connection to come.
  std::string StopAndRequest() {
    ::shutdown(fd_, SHUT_RDWR);
    // After the shutdown a waiting poll returns and accept fails, so the join ends at once and an
    // agent nobody connected to yields an empty string.
    return request();
  }

 private:
  static testsupport::BoundSocket BindWildcard() {
    testsupport::BoundSocket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(s.fd, 4), 0);
    EXPECT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    s.port = ntohs(a.sin_port);
    return s;
  }

  // Serves one connection and returns. Each wait has a limit, so a client that hangs or never
  // comes cannot block the join forever.
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[1 << 16];
    // TCP may deliver the line in pieces, so reading goes on until a newline arrives. A client
    // that closes without writing makes recv return 0 and leaves request_ empty, which the refusal
    // tests rely on.
    while (request_.find('\n') == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    // MSG_NOSIGNAL turns a write to a client that has already gone into an error; otherwise
    // SIGPIPE would end the whole test process.
    if (mode_ == Mode::kReply) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (mode_ == Mode::kNeverAnswer) {
      pollfd q{c, POLLIN, 0};
      ::poll(&q, 1, 5000);  // until the client gives up and closes
    }
    ::close(c);
  }

  std::string reply_;
  Mode mode_;
  int fd_;
  uint16_t port_;
  // Written by the serving thread alone and read by the test after the join.
  std::string request_;
  std::thread thread_;
};

// What one run left behind. It stays an aggregate so that tables can write an expected result as
// {1, "", "text"}.
struct Outcome {
  int code;
  std::string out, err;
};

// Runs Main in-process with `address` as the agent's address (through ZELT_CLI_ADDR). The owner
// check is replaced by one that accepts every peer and remembers it, unless `real_check`.
Outcome RunKalto(std::vector<std::string> args, const std::string& address,
                 std::map<std::string, std::string> vars = {}, tcpclient::ClientOptions client = {},
                 bool real_check = false, std::vector<std::string>* checked = nullptr) {
  std::ostringstream out, err;
  // Set after the caller's variables arrive, so `address` wins over a ZELT_CLI_ADDR in `vars`.
  vars[std::string(kAgentAddressEnv)] = address;
  Env env;
  env.out = &out;
  env.err = &err;
  env.getenv = [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // With real_check the default in Env stays in force, which requires a listener owned by root.
  if (!real_check) {
    env.check_agent = [checked](const netaddr::AddrPort& peer) {
      if (checked != nullptr) checked->push_back(peer.String());
      return rt::Error();
    };
  }
  env.client = client;
  args.insert(args.begin(), "/usr/bin/kalto");
  std::vector<const char*> argv;
  // The pointers are taken after the program name is inserted, because the insert moves the
  // strings and would leave earlier pointers dangling. args must stay unchanged until Main
  // returns.
  for (auto& a : args) argv.push_back(a.c_str());
  int code = Main(static_cast<int>(argv.size()), argv.data(), env);
  return {code, out.str(), err.str()};
}

// Builds the agent's answer as one JSON line. The error text is pasted in unescaped, so it must
// hold no quote or backslash: Reply("Device Not Activated", 1) carries {"Error":"Device Not
// Activated","ErrCode":1}.
std::string Reply(const std::string& error, int code) {
  return R"({"Type":6,"EndID":1,"ActivationResponse":null,"VerifyActivationResponse":null,)"
         R"("DeactivationResponse":{"Error":")" +
         error + R"(","ErrCode":)" + std::to_string(code) +
         R"(},"DiagnosticsResponse":null})"
         "\n";
}

TEST(Kalto, SendsTheExactRequestLine) {
  FakeAgent agent(Reply("", 0));
  // The blanks around the password are there to be trimmed; the pattern below expects "s3cret"
  // alone.
  Outcome o = RunKalto({"deactivate", "-p", "  s3cret  "}, agent.address());
  EXPECT_EQ(o.code, 0);
  // EndID differs between runs, so any digits are accepted; everything else is literal, including
  // field order, the nulls and the closing newline.
  std::regex want(
      R"re(\{"Type":5,"EndID":\d+,"ActivationRequest":null,"DeactivationRequest":\{"Password":"s3cret"\},"DiagnosticsRequest":null\}\n)re");
  EXPECT_TRUE(std::regex_match(agent.request(), want)) << agent.request();
}

// Without --enc a non-zero ErrCode is a failure: text on standard error and exit code 1. With
// --enc the code itself is the output, so a refusal with code 3 prints "3" and exits 0. The last
// two rows vary the line end: an answer ended by the close alone, and one ended by CR and LF, are
// both understood.
TEST(Kalto, OutcomeTable) {
  struct Case {
    std::string name;
    std::string reply;
    bool enc;
    Outcome want;
  } cases[] = {
      {"success", Reply("", 0), false, {0, "Deactivation Successful.\n", ""}},
      {"success enc", Reply("", 0), true, {0, "0\n", ""}},
      {"refused",
       Reply("Password Required For Device Deactivation", 3),
       false,
       {1, "", "Deactivation Error: Password Required For Device Deactivation\n"}},
      {"refused enc", Reply("Password Required For Device Deactivation", 3), true, {0, "3\n", ""}},
      {"controller error",
       Reply("Error Code:[15] Desc:[bad password]", 5),
       false,
       {1, "", "Deactivation Error: Error Code:[15] Desc:[bad password]\n"}},
      {"no line end before close",
       Reply("Device Not Activated", 1).substr(0, Reply("Device Not Activated", 1).size() - 1),
       false,
       {1, "", "Deactivation Error: Device Not Activated\n"}},
      {"CRLF line end",
       Reply("", 0).substr(0, Reply("", 0).size() - 1) + "\r\n",
       false,
       {0, "Deactivation Successful.\n", ""}},
  };
  for (const auto& c : cases) {
    // A new agent for each row, since one serves a single connection.
    FakeAgent agent(c.reply);
    // The short alias, so the table covers that spelling too.
    std::vector<std::string> args = {"deact"};
    if (c.enc) args.push_back("--enc");
    Outcome o = RunKalto(args, agent.address());
    EXPECT_EQ(o.code, c.want.code) << c.name;
    EXPECT_EQ(o.out, c.want.out) << c.name;
    EXPECT_EQ(o.err, c.want.err) << c.name;
  }
}

// The cases fail at successive stages: the connect, an empty answer, a read that times out, a line
// over the client's limit, and valid JSON without an outcome.
TEST(Kalto, TransportFailures) {
  // Nobody listens: the port is held by a socket that is bound but not listening, so no other
  // test can take it meanwhile and every connect is refused.
  const testsupport::BoundSocket holder = testsupport::BindLoopback(0, /*backlog=*/0);
  ASSERT_GE(holder.fd, 0);
  const uint16_t free_port = holder.port;
  // The context added by the outer layers, common to these failures; what follows it tells which
  // stage failed.
  const std::string prefix =
      "Deactivation Error: send-receive agent request: send-receive json request: ";
  for (bool enc : {false, true}) {
    std::vector<std::string> args = {"deactivate"};
    if (enc) args.push_back("--enc");
    Outcome o = RunKalto(args, "127.0.0.1:" + std::to_string(free_port));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "") << "nothing on standard output, even with --enc";
    EXPECT_EQ(o.err, prefix + "send-receive data: tcp dial: dial tcp 127.0.0.1:" +
                         std::to_string(free_port) + ": connect: connection refused\n");
  }
  ::close(holder.fd);
  {
    FakeAgent agent("", FakeAgent::Mode::kCloseSilently);
    Outcome o = RunKalto({"deactivate"}, agent.address());
    EXPECT_EQ(o.code, 1);
    // rfind from position 0 tests for a prefix. The text after it is the JSON parser's own and is
    // not pinned.
    EXPECT_EQ(o.err.rfind(prefix + "json unmarshal: ", 0), 0u) << o.err;
  }
  {
    FakeAgent agent("", FakeAgent::Mode::kNeverAnswer);
    tcpclient::ClientOptions quick;
    // Well below the five seconds for which the agent holds the connection, so the client is the
    // one that gives up.
    quick.read_timeout = 100ms;
    Outcome o = RunKalto({"deactivate"}, agent.address(), {}, quick);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(std::regex_match(
        o.err, std::regex(".*send-receive data: read tcp "
                          "127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:\\d+: i/o timeout\n")))
        << o.err;
  }
  {
    FakeAgent agent(std::string(70000, 'x') + "\n");
    Outcome o = RunKalto({"deactivate"}, agent.address());
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("send-receive data: line too long"), std::string::npos) << o.err;
  }
  {
    // An answer without a deactivation part is no outcome: a clear error, exit 1.
    FakeAgent agent(R"({"Type":6,"EndID":1})"
                    "\n");
    // Run with --enc on purpose: no code may be printed when the agent gave none.
    Outcome o = RunKalto({"deactivate", "--enc"}, agent.address());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Deactivation Error: the agent's answer holds no deactivation outcome\n");
  }
}

// The choice of source comes before trimming. "   " is not empty, so it is taken and trimmed to an
// empty password, while "" counts as not given and the variable is used. With neither, an empty
// password is still sent.
TEST(Kalto, PasswordFromFlagElseEnvironment) {
  const std::string var = DeactivationCodeEnvName();
  EXPECT_EQ(var, "VELMOQIRO_DEACTIVATION_CODE");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string sent;
  } cases[] = {
      {{"deactivate", "--password", " flag "}, {{var, "env"}}, "flag"},
      {{"deactivate", "-p", "   "}, {{var, "env"}}, ""},  // blanks given: no fallback
      {{"deactivate", "-p", ""}, {{var, "  env  "}}, "env"},
      {{"deactivate"}, {{var, "\tenv\n"}}, "env"},
      {{"deactivate"}, {}, ""},
  };
  for (const auto& c : cases) {
    FakeAgent agent(Reply("", 0));
    RunKalto(c.args, agent.address(), c.vars);
    EXPECT_NE(agent.request().find(R"("Password":")" + c.sent + R"(")"), std::string::npos)
        << c.args.back();
  }
}

TEST(Kalto, ParserAnswersHelpVersionAndUsageErrors) {
  // No agent runs here. The address merely has a valid form, and the parser's answers must not
  // depend on anything listening there.
  Outcome version = RunKalto({"--version"}, "127.0.0.1:1");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "kalto version 2.0.12\n");

  Outcome help = RunKalto({"deactivate", "--help"}, "127.0.0.1:1");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--password"), std::string::npos);
  EXPECT_EQ(help.out.find("--enc"), std::string::npos) << "the enc flag is hidden";
  EXPECT_NE(help.out.find("VELMOQIRO_DEACTIVATION_CODE"), std::string::npos);

  Outcome bad = RunKalto({"deactivate", "--bogus"}, "127.0.0.1:1");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("--bogus"), std::string::npos) << bad.err;
}

// The four command slots in their order: activate, verify activation, deactivate, diagnostics;
// the three empty ones are entries without a name or text.
TEST(Kalto, HelpListsTheFourCommandSlotsInOrder) {
  // Calling the program without arguments must print the same list as --help and also exit 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
    Outcome help = RunKalto(args, "127.0.0.1:1");
    EXPECT_EQ(help.code, 0);
    const size_t at = help.out.find("\nSubcommands:\n");
    ASSERT_NE(at, std::string::npos) << help.out;
    // The search for the blank line starts at the deactivate row, because the empty slots before
    // it already produce blank lines. The substring then ends with that row's own newline.
    const size_t end = help.out.find("\n\n", help.out.find("deactivate, deact", at));
    EXPECT_EQ(help.out.substr(at, end + 1 - at),
              "\nSubcommands:\n"
              "\n"
              "\n"
              "  deactivate, deact           Deactivates an already activated velmoqiro.\n")
        << help.out;
    EXPECT_EQ(help.out.find("Option Group"), std::string::npos) << help.out;
  }
}

TEST(Kalto, AgentAddressIsFixedUnlessTheEnvironmentNamesAnother) {
  // Fills in getenv alone, which is enough for AgentAddress, and folds success and refusal into
  // one string so both can be compared alike.
  auto address = [](std::optional<std::string> var) {
    Env env;
    env.getenv = [var](const std::string& k) -> std::optional<std::string> {
      // The name is spelled out rather than taken from kAgentAddressEnv, so a changed constant
      // fails the test.
      return k == "ZELT_CLI_ADDR" ? var : std::nullopt;
    };
    auto a = AgentAddress(env);
    return a ? *a : "refused: " + a.error().text();
  };
  EXPECT_EQ(address(std::nullopt), "127.0.0.1:8005");
  EXPECT_EQ(address(""), "127.0.0.1:8005");
  EXPECT_EQ(address("127.0.0.1:40123"), "127.0.0.1:40123");
  EXPECT_EQ(address("127.1.2.3:40123"), "127.1.2.3:40123");
  EXPECT_EQ(address("[::1]:40123"), "[::1]:40123");
  // Covers remote and wildcard addresses of both families, host names (localhost included, since
  // only IP addresses count), a missing or empty port, and a port above 65535.
  for (const std::string bad :
       {"192.0.2.1:22", "0.0.0.0:8005", "[2001:db8::1]:8005", "[::]:8005", "localhost:8005",
        "example.test:22", "127.0.0.1", "127.0.0.1:", "127.0.0.1:99999"}) {
    EXPECT_EQ(address(bad),
              "refused: ZELT_CLI_ADDR:[" + bad + "]: not a loopback address and port");
  }
}

// ZELT_CLI_ADDR names a loopback address or nothing is sent: with root's wildcard listener on a
// port (sshd on 0.0.0.0:22), another host's address there would pass the owner check and the
// password would leave the machine. Here the "other host" is a documentation address on the
// private namespace's loopback interface, so a connect would land on the listener and show.
TEST(Kalto, NonLoopbackAddressIsRefusedBeforeConnecting) {
  ASSERT_EQ(geteuid(), 0u) << "the namespace's extra address needs root";
  testsupport::TempDir dir("kalto-test-");
  const std::string ran = testsupport::RunInPrivateNetns([&] {
    auto ip = testsupport::Shell("ip addr add 192.0.2.1/32 dev lo 2>&1");
    ASSERT_EQ(ip.status, 0) << ip.output;
    FakeAgent listener(Reply("", 0), FakeAgent::Mode::kReply, /*wildcard=*/true);
    const std::string addr = "192.0.2.1:" + std::to_string(listener.port());
    const std::string want_err =
        "ZELT_CLI_ADDR:[" + addr + "]: not a loopback address and port: nothing sent\n";

    // The real check is kept although root owns this listener and would pass it, so the refusal
    // can only come from the address rule.
    Outcome o = RunKalto({"deactivate", "-p", "secret"}, addr, {}, {}, /*real_check=*/true);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, want_err);

    // The same through the built program, this time with --enc and the password from the
    // environment; neither may change the outcome.
    testsupport::Process kalto(KALTO_BINARY, "kalto", {"deactivate", "--enc"},
                               {{"VELMOQIRO_DEACTIVATION_CODE", "secret"}, {"ZELT_CLI_ADDR", addr}},
                               dir.path(), "kalto");
    EXPECT_EQ(kalto.WaitExit(), 2);
    EXPECT_EQ(kalto.Stdout(), "");
    EXPECT_EQ(kalto.Stderr(), want_err);

    // Asked once, after both runs, so an empty request clears them both.
    EXPECT_EQ(listener.StopAndRequest(), "") << "the listener received the request";
  });
  ASSERT_EQ(ran, "");
}

// The owner check runs on the connected peer before the request is written: its refusal sends
// nothing and fails the command, also with --enc.
TEST(Kalto, RefusedAgentGetsNothing) {
  for (bool enc : {false, true}) {
    FakeAgent agent(Reply("", 0));
    Outcome o;
    {
      // Env is built by hand because RunKalto offers only an accepting check or the real one.
      std::ostringstream out, err;
      Env env;
      env.out = &out;
      env.err = &err;
      const std::string addr = agent.address();
      env.getenv = [addr](const std::string& k) -> std::optional<std::string> {
        if (k == kAgentAddressEnv) return addr;
        return std::nullopt;
      };
      env.check_agent = [](const netaddr::AddrPort&) { return rt::NewError("squatter"); };
      std::vector<const char*> argv = {"kalto", "deactivate", "-p", "secret"};
      if (enc) argv.push_back("--enc");
      // Braced initialisers are evaluated left to right, so Main has finished before the streams
      // are read.
      o = {Main(static_cast<int>(argv.size()), argv.data(), env), out.str(), err.str()};
    }
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Deactivation Error: send-receive agent request: send-receive json request: "
              "send-receive data: peer check: not the agent service, nothing sent: squatter\n");
    // The connection was made, since the check judges a connected peer, but it closed without a
    // byte written.
    EXPECT_EQ(agent.request(), "");
  }

  // The counterpart with an accepting check: it ran exactly once, and on the address the client
  // had connected to.
  FakeAgent agent(Reply("", 0));
  std::vector<std::string> checked;
  Outcome o = RunKalto({"deactivate"}, agent.address(), {}, {}, false, &checked);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(checked, std::vector<std::string>{agent.address()});
}

// With the real check: a listener of root's (the test's own, run as root) is served.
TEST(Kalto, RootListenerIsServed) {
  ASSERT_EQ(geteuid(), 0u) << "kalto's owner check is tested as root, the agent's own user";
  FakeAgent agent(Reply("", 0));
  Outcome o = RunKalto({"deactivate", "-p", "pw"}, agent.address(), {}, {}, /*real_check=*/true);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Deactivation Successful.\n");
  EXPECT_NE(agent.request().find(R"("Password":"pw")"), std::string::npos);
}

// A local user who took the agent's port (here nobody, in a network namespace of the test's own)
// and would answer "success" gets neither the password nor a chance to answer: kalto, in-process
// and as the real program, refuses with exit code 1.
TEST(Kalto, PortSquatterNotRunByRootIsRefused) {
  ASSERT_EQ(geteuid(), 0u) << "the squatter is made by dropping from root to nobody";
  testsupport::TempDir dir("kalto-test-");
  const std::string ran = testsupport::RunInPrivateNetns([&] {
    // The prepared answer reports success, so a client that skipped the check would print success
    // and exit 0.
    testsupport::ForeignListener squatter(testsupport::NobodyUid(), Reply("", 0));
    ASSERT_NE(squatter.port(), 0);
    const std::string want_err =
        "Deactivation Error: send-receive agent request: send-receive json request: "
        "send-receive data: peer check: not the agent service, nothing sent: the listener on " +
        squatter.address() + " belongs to uid " + std::to_string(testsupport::NobodyUid()) +
        ", not to root\n";

    Outcome o = RunKalto({"deactivate", "-p", "secret"}, squatter.address(), {}, {},
                         /*real_check=*/true);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, want_err);

    testsupport::Process kalto(
        KALTO_BINARY, "kalto", {"deactivate", "--enc"},
        {{"VELMOQIRO_DEACTIVATION_CODE", "secret"}, {"ZELT_CLI_ADDR", squatter.address()}},
        dir.path(), "kalto");
    EXPECT_EQ(kalto.WaitExit(), 1);
    EXPECT_EQ(kalto.Stdout(), "");
    EXPECT_EQ(kalto.Stderr(), want_err);

    // Stopped after both runs, so one empty record covers the in-process call and the program.
    EXPECT_EQ(squatter.Stop(), "") << "the squatter received something";
  });
  ASSERT_EQ(ran, "");
}

// The real program, pointed at an agent on a free port; the owner check is its own (root's
// listener here).
TEST(KaltoProgram, DeactivatesThroughTheAddressFromTheEnvironment) {
  // A refusal with code 1, so that "1" on standard output together with exit code 0 shows the
  // printed number is the agent's and not the process's.
  FakeAgent agent(Reply("Device Not Activated", 1));
  testsupport::TempDir dir("kalto-test-");
  testsupport::Process kalto(
      KALTO_BINARY, "kalto", {"deactivate", "--enc"},
      {{"VELMOQIRO_DEACTIVATION_CODE", "from-env"}, {"ZELT_CLI_ADDR", agent.address()}}, dir.path(),
      "kalto");
  EXPECT_EQ(kalto.WaitExit(), 0) << kalto.Stderr();
  EXPECT_EQ(kalto.Stdout(), "1\n");
  EXPECT_NE(agent.request().find(R"("Password":"from-env")"), std::string::npos);
}

}  // namespace
}  // namespace kalto
