// The program behind the README's run command (zelt-stack), run as a user runs it: it brings the
// stack up to traffic through the tunnel, and however it ends (a stop signal, its one-shot mode,
// kill -9 followed by another run) nothing of it is left: no namespace, process or file.
//
// Runs with its own name prefix, so that it does not meet a stack someone runs by hand. Needs root;
// fails (does not skip) otherwise.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/refgateway/harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr char kPrefix[] = "zstk";

std::string Program() { return e2e::BinaryDir() + "/tests/stack/zelt-stack"; }

// Pids from the program's "processes: ..." line.
std::vector<pid_t> ReportedPids(const std::string& out) {
  std::vector<pid_t> pids;
  const size_t at = out.find("processes: ");
  if (at == std::string::npos) return pids;
  std::istringstream line(out.substr(at + 11, out.find('\n', at) - at - 11));
  for (pid_t p; line >> p;) pids.push_back(p);
  return pids;
}

bool Running(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Gone, or a zombie that only waits for its reaper.
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// Processes whose command line or environment names one of the stack's paths or namespaces.
std::vector<std::string> ProcessesOfStack() {
  std::vector<std::string> found;
  const std::string marks[] = {std::string("/run/") + kPrefix + "-stack",
                               std::string(kPrefix) + "-gateway", std::string(kPrefix) + "-device"};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::to_string(getpid()) == pid || !Running(std::stoi(pid))) continue;
    const std::string seen = testsupport::ReadFile(e.path() / "cmdline") + "\n" +
                             testsupport::ReadFile(e.path() / "environ");
    for (const std::string& m : marks) {
      if (seen.find(m) != std::string::npos) {
        found.push_back(pid + ": " + testsupport::ReadFile(e.path() / "comm"));
        break;
      }
    }
  }
  return found;
}

// Everything of the stack still on the machine, one entry per thing.
std::vector<std::string> Leftovers(const std::vector<pid_t>& pids = {}) {
  std::vector<std::string> left;
  std::istringstream netns(refgateway::Run({"ip", "netns", "list"}));
  for (std::string line; std::getline(netns, line);) {
    if (line.rfind(std::string(kPrefix) + "-", 0) == 0) left.push_back("namespace " + line);
  }
  const std::string p(kPrefix);
  for (const std::string& path :
       {"/run/" + p + "-stack", "/etc/netns/" + p + "-device", "/tmp/" + p + "-gateway-ctl.sock"}) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
      left.push_back("file " + path);
    }
  }
  for (pid_t pid : pids) {
    if (Running(pid)) left.push_back("process " + std::to_string(pid));
  }
  for (const std::string& p : ProcessesOfStack()) left.push_back("process " + p);
  return left;
}

class ZeltStack : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_NETNS(); }

  std::unique_ptr<e2e::Process> Start(std::vector<std::string> args, const std::string& label) {
    return std::make_unique<e2e::Process>(Program(), "zelt-stack", std::move(args),
                                          std::map<std::string, std::string>{{"DISPLAY", ""}},
                                          dir_.path(), label);
  }
  // Waits until the interactive program says the stack is up; its output so far.
  std::string WaitUp(e2e::Process& p) {
    testsupport::Eventually([&] { return p.Stdout().find("The stack is up") != std::string::npos; },
                            120s);
    return p.Stdout();
  }

  testsupport::TempDir dir_{"zelt-stack-test-"};
};

TEST_F(ZeltStack, StopSignalTearsDownEverythingAndASecondRunIsRefusedMeanwhile) {
  auto run = Start({"--prefix", kPrefix}, "run");
  const std::string up = WaitUp(*run);
  ASSERT_THAT(up, HasSubstr("traffic flows through the tunnel")) << up << run->Stderr();
  const std::vector<pid_t> pids = ReportedPids(up);
  // zeltd, the gateway and the web server at least.
  EXPECT_THAT(pids, SizeIs(Ge(3u))) << up;
  for (const char* line : {"device activated", "certificate request", "feature audit done",
                           "secure connection connected", "3 received", "HTTP GET"}) {
    EXPECT_THAT(up, HasSubstr(line));
  }

  // A second run with the same names would tear down the first one's namespaces.
  auto second = Start({"--prefix", kPrefix, "--once"}, "second");
  EXPECT_EQ(second->WaitExit(30s), 1);
  EXPECT_THAT(second->Stderr(), HasSubstr("another zelt-stack"));
  EXPECT_THAT(refgateway::Run({"ip", "netns", "exec", std::string(kPrefix) + "-device", "ping",
                               "-c", "1", "-W", "2", "-n", "198.51.100.130"}),
              HasSubstr("1 received"))
      << "the first stack no longer carries traffic";

  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(60s), 0) << run->Stdout() << run->Stderr();
  EXPECT_THAT(run->Stdout(), HasSubstr("zeltd      stopped (exit status 0)"));
  EXPECT_THAT(Leftovers(pids), IsEmpty());
}

TEST_F(ZeltStack, RunAfterKillNineCleansUpAndReachesTraffic) {
  auto killed = Start({"--prefix", kPrefix}, "killed");
  const std::string up = WaitUp(*killed);
  ASSERT_THAT(up, HasSubstr("traffic flows through the tunnel")) << up << killed->Stderr();
  const std::vector<pid_t> pids = ReportedPids(up);
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->WaitExit(), 128 + SIGKILL);
  // The namespaces and the work directory outlive a kill -9.
  ASSERT_THAT(Leftovers(), Not(IsEmpty()));

  auto once = Start({"--prefix", kPrefix, "--once"}, "once");
  EXPECT_EQ(once->WaitExit(180s), 0) << once->Stdout() << once->Stderr();
  EXPECT_THAT(once->Stdout(), HasSubstr("traffic flows through the tunnel"));
  EXPECT_THAT(once->Stdout(), HasSubstr("zeltd      stopped (exit status 0)"));
  EXPECT_THAT(Leftovers(pids), IsEmpty());
}

TEST_F(ZeltStack, BadInvocationsSayWhyAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    bool asNobody;
    const char* says;
  } cases[] = {
      {{"--bogus"}, false, "unknown argument \"--bogus\""},
      {{"--prefix", "a/b"}, false, "--prefix takes"},
      {{"--prefix", "much-too-long-prefix"}, false, "--prefix takes"},
      {{"--prefix", "-x"}, false, "--prefix takes"},
      {{"--prefix"}, false, "--prefix needs a name"},
      {{"--once"}, true, "needs root"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::unique_ptr<e2e::Process> p;
    if (c.asNobody) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", Program()});
      p = std::make_unique<e2e::Process>("/usr/bin/setpriv", "setpriv", args,
                                         std::map<std::string, std::string>{}, dir_.path(), "bad");
    } else {
      p = Start(args, "bad");
    }
    EXPECT_EQ(p->WaitExit(), 2) << c.says;
    EXPECT_THAT(p->Stderr(), HasSubstr(c.says));
  }
  EXPECT_THAT(Leftovers(), IsEmpty());
}

}  // namespace
