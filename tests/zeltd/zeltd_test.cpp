// Runs the real zeltd with its program data in a temporary directory and watches what it writes:
// standard output, its logs, its pid file, its ports and its service-manager reports. Each agent
// listens on free ports; fixed_address_test.cpp checks the built-in addresses.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cmd/zeltd/config/env.h"
#include "tests/e2e/harness.h"
#include "tests/support/datagram.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Exists;
using e2e::ProgramData;
using e2e::ReadFile;
using e2e::StartedLine;
using e2e::Zeltd;
using ::testing::HasSubstr;
using ::testing::Not;

// Finds `lines` in `log` in this order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    size_t found = log.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing (in order): [" << l << "] in\n" << log;
    at = found + l.size();
  }
}

// The message of the first log line that contains `part`.
std::string LogMessage(const std::string& log, const std::string& part) {
  size_t at = log.find(part);
  if (at == std::string::npos) return "";
  size_t begin = log.rfind("UTC| ", at);
  size_t end = log.find('\n', at);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return log.substr(begin + 5, end - begin - 5);
}

bool CanConnect(uint16_t port) { return testsupport::LineClient(port).connected(); }

TEST(ZeltdConsoleTest, StartsAndStopsInOrderOnEachStopSignal) {
  struct Case {
    int sig;
    const char* text;  // "<number>: <name>"
  };
  const Case cases[] = {
      {SIGTERM, "15: terminated"}, {SIGINT, "2: interrupt"}, {SIGQUIT, "3: quit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramData pd;
    Zeltd z(pd, {});
    ASSERT_TRUE(z.WaitStarted()) << pd.MainLog() << z.Stdout() << z.Stderr();

    EXPECT_EQ(z.Stdout(), "Starting as windows process (not windows service).\n");
    for (const std::string& dir : {pd.logs, pd.data, pd.runtime}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(ReadFile(pd.PidFile()), std::to_string(z.pid()));  // no line end
    EXPECT_TRUE(Exists(pd.logs + "/tunnel.log"));
    EXPECT_TRUE(CanConnect(z.cli_port()));
    EXPECT_TRUE(CanConnect(z.ui_port()));

    const std::string log = pd.MainLog();
    const std::string banner = LogMessage(log, "Starting zeltd. Local Time:[");
    EXPECT_TRUE(std::regex_match(
        banner, std::regex(R"(Starting zeltd\. Local Time:\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"
                           R"((Z|[+-]\d\d:\d\d)\] Product:\[velmoqiro\] DisplayVersion:\[[^\]]*\] )"
                           R"(Version:\[[^\]]*\] OS:\[[^\]]*\] Commit:\[[0-9a-f]{40}\] )"
                           R"(BuildTime:\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\] )")))
        << banner;
    EXPECT_THAT(ReadFile(pd.logs + "/stderr.log"), HasSubstr("\n\n" + banner + "\n"));
    ExpectInOrder(log, {"| " + banner + "\n", "| User Agent:[", StartedLine(z.pid())});

    z.Signal(c.sig);
    ASSERT_EQ(z.WaitExit(), 0) << pd.MainLog();
    ExpectInOrder(pd.MainLog(), {"| Stop Signal Received:[" + std::string(c.text) + "].\n",
                                 "| Agent Server Stopped.\n", "| UI Server Stopped.\n",
                                 "|  ----------- zeltd shutdown on receiving Signal:[" +
                                     std::string(c.text) + "] ----------- \n \n \n"});
    EXPECT_FALSE(Exists(pd.PidFile()));
  }
}

TEST(ZeltdConsoleTest, SecondSignalDuringTheStopDoesNotCutItShort) {
  ProgramData pd;
  // The manager's stop takes 3 s of the 5-s budget: time enough to signal again mid-stop.
  Zeltd z(pd, {{"ZELTD_TEST_MANAGER_STOP_DELAY_MS", "3000"}});
  ASSERT_TRUE(z.WaitStarted()) << pd.MainLog();
  z.Signal(SIGTERM);
  ASSERT_TRUE(
      Eventually([&] { return pd.MainLog().find("| UI Server Stopped.\n") != std::string::npos; }));
  z.Signal(SIGINT);
  z.Signal(SIGQUIT);
  ASSERT_EQ(z.WaitExit(), 0) << pd.MainLog();
  const std::string log = pd.MainLog();
  EXPECT_THAT(log, Not(HasSubstr("Stop Signal Received:[2")));
  EXPECT_THAT(log, Not(HasSubstr("Stop Signal Received:[3")));
  EXPECT_THAT(log, HasSubstr("|  ----------- zeltd shutdown on receiving Signal:[15: terminated]"));
  EXPECT_FALSE(Exists(pd.PidFile()));
}

TEST(ZeltdConsoleTest, ManagerOutlastingTheStopBudgetFailsTheStopAndKeepsThePidFile) {
  ProgramData pd;
  Zeltd z(pd, {{"ZELTD_TEST_MANAGER_STOP_DELAY_MS", "600000"}});
  ASSERT_TRUE(z.WaitStarted()) << pd.MainLog();
  z.Signal(SIGTERM);
  ASSERT_EQ(z.WaitExit(), 1) << pd.MainLog();
  const std::string log = pd.MainLog();
  ExpectInOrder(log,
                {"| UI Server Stopped.\n", "| Service Stop Error:[context deadline exceeded]\n"});
  EXPECT_THAT(log, Not(HasSubstr("shutdown on receiving")));
  EXPECT_EQ(ReadFile(pd.PidFile()), std::to_string(z.pid()));
}

// Holds a loopback port as a listener.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) : s_(testsupport::BindLoopback(port, 1)) {}
  ~PortHolder() {
    if (s_.fd >= 0) ::close(s_.fd);
  }
  bool ok() const { return s_.fd >= 0; }
  uint16_t port() const { return s_.port; }

 private:
  testsupport::BoundSocket s_;
};

TEST(ZeltdConsoleTest, PortInUseFailsTheStartWithoutPidFile) {
  struct Case {
    std::string_view variable;
    const char* context;
  };
  for (const Case& c : {Case{config::env::kCLIAddr, "agent server run: "},
                        Case{config::env::kUIAddr, "ui server run: "}}) {
    SCOPED_TRACE(c.variable);
    PortHolder hold(0);
    ASSERT_TRUE(hold.ok());
    ProgramData pd;
    Zeltd z(pd, {{std::string(c.variable), "127.0.0.1:" + std::to_string(hold.port())}});
    ASSERT_EQ(z.WaitExit(), 1) << pd.MainLog();
    const std::string line = LogMessage(pd.MainLog(), "Service Run Error:[");
    EXPECT_EQ(line.rfind(
                  "Service Run Error:[" + std::string(c.context) + "server start: net listen: ", 0),
              0u)
        << line;
    EXPECT_THAT(line, HasSubstr("address already in use"));
    EXPECT_FALSE(Exists(pd.PidFile()));
    EXPECT_THAT(pd.MainLog(), Not(HasSubstr("started. PID")));
  }
}

// The harness's side of the same failure: a port found free that another program takes before the
// agent binds it costs a start, not the test. Each address in turn is handed out taken once.
TEST(ZeltdHarnessTest, APortTakenAfterItWasFoundFreeIsReplacedByAnother) {
  for (const size_t taken : {0u, 1u}) {
    SCOPED_TRACE(taken == 0 ? "the UI port taken" : "the CLI port taken");
    PortHolder hold(0);
    ASSERT_TRUE(hold.ok());
    int calls = 0;
    auto ports = [&](size_t n) {
      std::vector<uint16_t> free = testsupport::FreeLoopbackPorts(n);
      if (calls++ == 0) free[taken] = hold.port();
      return free;
    };
    ProgramData pd;
    Zeltd z(pd, {}, e2e::Addresses::kFree, "", ports);
    ASSERT_TRUE(z.WaitStarted()) << pd.MainLog();
    EXPECT_EQ(calls, 2);
    EXPECT_NE(z.ui_port(), hold.port());
    EXPECT_NE(z.cli_port(), hold.port());
    EXPECT_TRUE(CanConnect(z.ui_port()));
    EXPECT_TRUE(CanConnect(z.cli_port()));
    // The log is the running agent's alone: the failed start's lines went with it.
    EXPECT_THAT(pd.MainLog(), Not(HasSubstr("address already in use")));
    EXPECT_EQ(z.Stop(), 0) << pd.MainLog();
  }
}

TEST(ZeltdConsoleTest, EarlyFailuresAreWrittenToStandardOutput) {
  ProgramData pd;
  std::ofstream(pd.root + "/file") << "x";
  {  // a relative PROGRAMDATA: no program-data directory can be derived
    Zeltd z(pd, {{"PROGRAMDATA", "relative/dir"}});
    ASSERT_EQ(z.WaitExit(), 1);
    EXPECT_THAT(z.Stdout(),
                ::testing::StartsWith("Starting as windows process (not windows service).\n"
                                      "config get Error:[get data dir: "));
    EXPECT_THAT(z.Stdout(), ::testing::EndsWith("]\n"));
  }
  {  // a listen address that would open the UI protocol to the network
    Zeltd z(pd, {{std::string(config::env::kUIAddr), "0.0.0.0:41234"}});
    ASSERT_EQ(z.WaitExit(), 1);
    EXPECT_EQ(z.Stdout(),
              "Starting as windows process (not windows service).\n"
              "config get Error:[environment override: ZELT_UI_ADDR:[0.0.0.0:41234]: not a "
              "loopback address and port]\n");
  }
  {  // a regular file where a directory must be made
    Zeltd z(pd, {{"PROGRAMDATA", pd.root + "/file"}});
    ASSERT_EQ(z.WaitExit(), 1);
    EXPECT_THAT(z.Stdout(), HasSubstr("Create Dirs Error:[log dir:[" + pd.root +
                                      "/file/VelmoQiro/logs/zeltd] create error:[mkdir " + pd.root +
                                      "/file: not a directory]]\n"));
  }
  {  // the standard-error file cannot be opened
    std::filesystem::create_directories(pd.logs + "/stderr.log");
    Zeltd z(pd, {});
    ASSERT_EQ(z.WaitExit(), 1);
    EXPECT_THAT(z.Stdout(), HasSubstr("\nSetup logging Error:[setup stderr: "));
    std::filesystem::remove_all(pd.logs + "/stderr.log");
  }
}

// The service manager's side of sd_notify.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : sock_(std::move(path)) {}
  bool ok() const { return sock_.bound(); }
  const std::string& path() const { return sock_.address(); }
  // Datagrams until one equals `want` (true) or 20 s pass (false); every one seen is kept.
  bool WaitFor(const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto d = sock_.Next(100ms);
      if (!d || d->empty()) continue;
      seen.push_back(*d);
      if (seen.back() == want) return true;
    }
    return false;
  }
  std::vector<std::string> seen;

 private:
  testsupport::DatagramListener sock_;
};

TEST(ZeltdServiceTest, ReportsReadyAndStoppingToTheServiceManager) {
  ProgramData pd;
  NotifyListener mgr(pd.root + "/notify");
  ASSERT_TRUE(mgr.ok());
  Zeltd z(pd, {{"NOTIFY_SOCKET", mgr.path()}});
  ASSERT_TRUE(mgr.WaitFor("READY=1\nSTATUS=Running")) << pd.MainLog() << z.Stderr();
  EXPECT_EQ(mgr.seen.front(), "STATUS=Starting");
  // Ready only once everything listens and the pid file is there.
  EXPECT_THAT(pd.MainLog(), HasSubstr(StartedLine(z.pid())));
  EXPECT_EQ(ReadFile(pd.PidFile()), std::to_string(z.pid()));
  EXPECT_EQ(z.Stdout(), "");

  z.Signal(SIGTERM);  // systemd's stop
  ASSERT_TRUE(mgr.WaitFor("STOPPING=1\nSTATUS=Stopping"));
  ASSERT_TRUE(mgr.WaitFor("STATUS=Stopped"));
  ASSERT_EQ(z.WaitExit(), 0) << pd.MainLog();
  ExpectInOrder(pd.MainLog(), {"| Windows Service Stop Received \n", "| Agent Server Stopped.\n",
                               "| UI Server Stopped.\n",
                               "|  ----------- zeltd shutdown on receiving Windows Service Stop "
                               "----------- \n \n \n"});
  EXPECT_FALSE(Exists(pd.PidFile()));
}

TEST(ZeltdServiceTest, FailedStartIsReportedStoppedWithoutReadyAndExitCodeOne) {
  PortHolder hold(0);
  ASSERT_TRUE(hold.ok());
  ProgramData pd;
  NotifyListener mgr(pd.root + "/notify");
  ASSERT_TRUE(mgr.ok());
  Zeltd z(pd, {{"NOTIFY_SOCKET", mgr.path()},
               {std::string(config::env::kUIAddr), "127.0.0.1:" + std::to_string(hold.port())}});
  ASSERT_TRUE(mgr.WaitFor("STATUS=Stopped"));
  EXPECT_EQ(z.WaitExit(), 1);
  EXPECT_THAT(mgr.seen, Not(::testing::Contains("READY=1\nSTATUS=Running")));
  EXPECT_THAT(pd.MainLog(), HasSubstr("| Service Run Error:[ui server run: "));
}

TEST(ZeltdServiceTest, UnusableNotifySocket) {
  ProgramData pd;
  {  // not an address at all: whether this is a service cannot be told
    Zeltd z(pd, {{"NOTIFY_SOCKET", "relative/notify"}});
    ASSERT_EQ(z.WaitExit(), 1);
    EXPECT_EQ(z.Stdout(), "Unable to determine windows service.\n");
  }
  {  // nobody listens there
    Zeltd z(pd, {{"NOTIFY_SOCKET", pd.root + "/nobody"}});
    ASSERT_EQ(z.WaitExit(), 1);
    EXPECT_THAT(z.Stderr(), HasSubstr("| OrvantaAgentSvc Run Error:[notify socket:[" + pd.root +
                                      "/nobody]: connect "));
    EXPECT_FALSE(Exists(pd.PidFile()));
  }
}

}  // namespace
