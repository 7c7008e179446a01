/*
 * Drives Service through start and stop with fake parts in place of the manager and the two
 * servers, then checks the helpers around it: the build line, the time format, the directory
 * set-up and the signal watcher. The fakes note their calls in a shared Events list, which gives
 * the order of the steps; the pid file and the log in a temporary directory show the rest. A test
 * sets a fake's outcome through the fixture's raw pointers, then moves parts_ into a Service,
 * which owns the fakes from then on.
 */
#include "cmd/zeltd/service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "cmd/zeltd/service/internal.h"
#include "cmd/zeltd/service/signals.h"
#include "pkg/log/log.h"
#include "tests/support/files.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::ReadFile;

// Call record shared by the three fakes. Starts are added on the test's thread but stops on the
// Service's step tasks, hence the mutex. Get returns a copy, so a test compares a snapshot without
// holding the lock.
struct Events {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    list.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return list;
  }
};

// A part whose start and stop outcomes the test sets.
class FakePart final : public Runner {
 public:
  enum class StopMode { Immediate, HonourContext, BlockUntilReleased };

  FakePart(std::string name, Events* events) : name_(std::move(name)), events_(events) {}

  rt::Error Run() override {
    events_->Add(name_ + ".run");
    return run_err;
  }
  rt::Error Stop(const rt::Context& ctx) override {
    // Noted before the mode is acted on, so a stop that blocks or outlasts the budget still shows
    // up in the list.
    events_->Add(name_ + ".stop");
    switch (stop_mode) {
      case StopMode::Immediate:
        return stop_err;
      case StopMode::HonourContext:
        ctx.Wait();
        return ctx.Err();
      case StopMode::BlockUntilReleased:
        // Recv returns once the test closes the channel. The context is not looked at, which plays
        // a part that ignores its budget.
        release.Recv();
        return {};
    }
    return {};
  }

  // A default rt::Error means success, so a fake starts and stops well unless the test sets one of
  // these two.
  rt::Error run_err;
  rt::Error stop_err;
  StopMode stop_mode = StopMode::Immediate;
  rt::Chan<rt::Empty> release;  // closed by the test

 private:
  std::string name_;
  Events* events_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed because the looping tests call SetUp again on the same fixture, and one case's calls
    // must not count in the next.
    events_.list.clear();
    log_path_ = dir_ + "/zeltd.log";
    auto logger = logging::NewLogger(log_path_, 1 << 20, 1);
    ASSERT_TRUE(logger.has_value()) << logger.error().text();
    logging::SetProcessLogger(*logger);

    auto manager = std::make_unique<FakePart>("manager", &events_);
    auto agent = std::make_unique<FakePart>("agent", &events_);
    auto ui = std::make_unique<FakePart>("ui", &events_);
    // The raw pointers are taken before ownership moves into parts_. They stay valid inside the
    // Service and dangle once it is destroyed.
    manager_ = manager.get();
    agent_ = agent.get();
    ui_ = ui.get();
    parts_.name = "zeltd";
    parts_.manager = std::move(manager);
    parts_.agent_server = std::move(agent);
    parts_.ui_server = std::move(ui);
    pid_path_ = dir_ + "/zeltd.pid";
    parts_.pid = PidManager(pid_path_, 4242);
    // Room for fake parts that stop at once on a loaded machine under a sanitizer; the tests of a
    // part that outlasts the budget wait it out.
    parts_.stop_budget = 2s;
  }
  void TearDown() override { logging::SetProcessLogger(nullptr); }

  std::string Log() { return ReadFile(log_path_); }
  // A name other than "manager" or "agent" yields the UI fake.
  FakePart* Part(const std::string& name) {
    return name == "manager" ? manager_ : name == "agent" ? agent_ : ui_;
  }
  bool PidFileExists() { return ::access(pid_path_.c_str(), F_OK) == 0; }

  testsupport::TempDir tmp_{"zeltd-service-test-"};
  // Must stay below tmp_: members are initialised in declaration order, and dir_ takes its path
  // from tmp_.
  std::string dir_ = tmp_.path(), log_path_, pid_path_;
  Events events_;
  FakePart* manager_ = nullptr;
  FakePart* agent_ = nullptr;
  FakePart* ui_ = nullptr;
  ServiceParts parts_;
};

TEST_F(ServiceTest, StartsManagerFirstAndStopsServersFirst) {
  Service svc(std::move(parts_));
  ASSERT_FALSE(svc.Run());
  EXPECT_THAT(events_.Get(), ElementsAre("manager.run", "agent.run", "ui.run"));
  EXPECT_EQ(ReadFile(pid_path_), "4242");  // the digits only, no line end
  struct stat st {};
  ASSERT_EQ(::stat(pid_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Log(), HasSubstr("| zeltd started. PID:[4242]\n"));

  ASSERT_FALSE(svc.Stop());
  EXPECT_THAT(events_.Get(), ElementsAre("manager.run", "agent.run", "ui.run", "agent.stop",
                                         "ui.stop", "manager.stop"));
  EXPECT_FALSE(PidFileExists());
  const std::string log = Log();
  const auto agent_line = log.find("| Agent Server Stopped.\n");
  const auto ui_line = log.find("| UI Server Stopped.\n");
  ASSERT_NE(agent_line, std::string::npos);
  ASSERT_NE(ui_line, std::string::npos);
  EXPECT_LT(agent_line, ui_line);
}

TEST_F(ServiceTest, StartFailureStopsAtTheFailingPartAndWritesNoPidFile) {
  struct Case {
    const char* failing;
    const char* want;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"manager", "agent manager run: boom", {"manager.run"}},
      {"agent", "agent server run: boom", {"manager.run", "agent.run"}},
      {"ui", "ui server run: boom", {"manager.run", "agent.run", "ui.run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // The previous round's Service took its fakes with it, so the fixture is rebuilt for each
    // case. The outcome has to be set after SetUp, on the new fakes.
    TearDown();
    SetUp();
    Part(c.failing)->run_err = rt::NewError("boom");
    Service svc(std::move(parts_));
    rt::Error err = svc.Run();
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(events_.Get(), c.runs);
    EXPECT_FALSE(PidFileExists());
    EXPECT_THAT(Log(), Not(HasSubstr("started. PID")));
  }
}

TEST_F(ServiceTest, PidFileThatCannotBeWrittenFailsTheStart) {
  // The parent directory does not exist, and open with O_CREAT makes the file but no directory.
  // The expected text shows the wrapping: Run's prefix, then storePID's, then the system error.
  parts_.pid = PidManager(dir_ + "/missing/zeltd.pid", 4242);
  Service svc(std::move(parts_));
  EXPECT_EQ(svc.Run().text(), "store pid: pid file write: open " + dir_ +
                                  "/missing/zeltd.pid: no such file or directory");
}

TEST_F(ServiceTest, StopFailureEndsTheStopAndKeepsThePidFile) {
  struct Case {
    const char* failing;
    const char* want;
    std::vector<std::string> stops;
  };
  const Case cases[] = {
      {"agent", "stop agent server: boom", {"agent.stop"}},
      {"ui", "stop ui server: boom", {"agent.stop", "ui.stop"}},
      {"manager", "stop agent manager: boom", {"agent.stop", "ui.stop", "manager.stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    TearDown();
    SetUp();
    Part(c.failing)->stop_err = rt::NewError("boom");
    Service svc(std::move(parts_));
    ASSERT_FALSE(svc.Run());
    EXPECT_EQ(svc.Stop().text(), c.want);
    std::vector<std::string> stops = events_.Get();
    // Drops the three ".run" entries, which are certain to be there because Run has just
    // succeeded, and leaves the stops.
    stops.erase(stops.begin(), stops.begin() + 3);
    EXPECT_EQ(stops, c.stops);
    // The file outlives the round as well; the next round's Run truncates it and writes the digits
    // anew.
    EXPECT_EQ(ReadFile(pid_path_), "4242");
  }
}

TEST_F(ServiceTest, PidFileGoneBeforeTheStopFailsIt) {
  Service svc(std::move(parts_));
  ASSERT_FALSE(svc.Run());
  ASSERT_EQ(::unlink(pid_path_.c_str()), 0);
  EXPECT_EQ(svc.Stop().text(),
            "remove pid: pid file remove: remove " + pid_path_ + ": no such file or directory");
}

// A manager that outlasts the budget, whether it ignores the budget or gives up with it, ends the
// stop with the budget's own error, unwrapped, and leaves the pid file.
TEST_F(ServiceTest, ManagerOutlastingTheBudgetEndsTheStopWithTheBudgetsError) {
  for (auto mode : {FakePart::StopMode::BlockUntilReleased, FakePart::StopMode::HonourContext}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TearDown();
    SetUp();
    manager_->stop_mode = mode;
    // A copied channel handle refers to the same channel, so closing this one releases the fake.
    rt::Chan<rt::Empty> release = manager_->release;
    {
      Service svc(std::move(parts_));
      ASSERT_FALSE(svc.Run());
      // The blocking manager hands over no result in time, so stopStep sees the budget end. The
      // other returns the budget's own error, which stopStep turns into nullopt. Both ways Stop
      // returns budget.Err() without the "stop agent manager: " prefix, after waiting out the 2 s
      // budget.
      rt::Error err = svc.Stop();
      EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded()));
      EXPECT_EQ(err.text(), "context deadline exceeded");
      EXPECT_EQ(ReadFile(pid_path_), "4242");
      EXPECT_THAT(Log(), HasSubstr("| UI Server Stopped.\n"));
      release.Close();  // lets the abandoned step end, so the service can join it
    }
  }
}

TEST_F(ServiceTest, BudgetEndingInAnEarlyStepSkipsTheLaterSteps) {
  agent_->stop_mode = FakePart::StopMode::HonourContext;
  Service svc(std::move(parts_));
  ASSERT_FALSE(svc.Run());
  EXPECT_EQ(svc.Stop().text(), "context deadline exceeded");
  EXPECT_THAT(events_.Get(), ElementsAre("manager.run", "agent.run", "ui.run", "agent.stop"));
  EXPECT_THAT(Log(), Not(HasSubstr("Agent Server Stopped.")));
  EXPECT_EQ(ReadFile(pid_path_), "4242");
}

// A budget that has ended before a step would begin (here: before the first) performs no step.
TEST_F(ServiceTest, NoStepStartsOnceTheBudgetHasEnded) {
  parts_.stop_budget = std::chrono::nanoseconds(0);
  {
    Service svc(std::move(parts_));
    ASSERT_FALSE(svc.Run());
    EXPECT_EQ(svc.Stop().text(), "context deadline exceeded");
  }  // joins every step task that was started
  // Read after the Service is gone, so a step started by mistake would have left its ".stop" entry
  // by now.
  EXPECT_THAT(events_.Get(), ElementsAre("manager.run", "agent.run", "ui.run"));
  EXPECT_EQ(ReadFile(pid_path_), "4242");
}

TEST(BuildLineTest, ListsTheBuildInItsOrderWithTrailingBlank) {
  // The fields are given in the struct's order, while the line puts DisplayVersion second. Arch
  // ("amd64") and InstallFlavour ("msi") do not appear in it.
  Config c{"velmoqiro", "1.1.0-0018", "abc123", "2024-05-28T10:18:03+0530",
           "windows",   "amd64",      "msi",    "2.0.12"};
  EXPECT_EQ(BuildLine(c),
            "Product:[velmoqiro] DisplayVersion:[2.0.12] Version:[1.1.0-0018] OS:[windows] "
            "Commit:[abc123] BuildTime:[2024-05-28T10:18:03+0530] ");
}

TEST(RFC3339Test, NumericOffsetOrZ) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  // tm_mon counts from 0, so 4 is May.
  t.tm_mon = 4;
  t.tm_mday = 28;
  t.tm_hour = 10;
  t.tm_min = 18;
  t.tm_sec = 3;
  EXPECT_EQ(internal::FormatRFC3339(t, 0), "2024-05-28T10:18:03Z");
  // 19800 s east: 19800 / 3600 is 5, and the remaining 1800 s make 30 minutes.
  EXPECT_EQ(internal::FormatRFC3339(t, 5 * 3600 + 30 * 60), "2024-05-28T10:18:03+05:30");
  // -13500 s: the sign is taken off first, so the divisions work on 13500 and give 3 hours and 45
  // minutes.
  EXPECT_EQ(internal::FormatRFC3339(t, -(3 * 3600 + 45 * 60)), "2024-05-28T10:18:03-03:45");
}

class CreateDirsTest : public ::testing::Test {
 protected:
  CreateDirsTest() {
    // The three directories share a parent "P" that does not exist yet, so createDirs has to make
    // the intermediate levels too.
    cfg_.Log.FilePath.BasePath = tmp_.path() + "/P/logs/zeltd";
    cfg_.DataStore.BaseDir = tmp_.path() + "/P/data/zeltd";
    cfg_.PIDFilePath.BasePath = tmp_.path() + "/P/runtime-data/zeltd";
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    // lstat does not follow links, so a link put in a directory's place would show its own mode
    // and not its target's.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testsupport::TempDir tmp_{"zeltd-dirs-test-"};
  config::Config cfg_;
};

TEST_F(CreateDirsTest, CreatesEveryDirectoryPrivatelyFromTheStart) {
  const mode_t old = ::umask(0);  // the modes come from the calls, not from the umask
  rt::Error err = internal::createDirs(cfg_, ::geteuid());
  ::umask(old);
  // Asserted after the umask is restored: a failed ASSERT returns from the test at once and would
  // leave the whole process with a umask of 0.
  ASSERT_FALSE(err) << err.text();
  for (const char* d : {"/P", "/P/logs", "/P/logs/zeltd", "/P/data", "/P/data/zeltd",
                        "/P/runtime-data", "/P/runtime-data/zeltd"}) {
    EXPECT_EQ(Mode(tmp_ / d), 0700u) << d;
  }
  EXPECT_FALSE(internal::createDirs(cfg_, ::geteuid())) << "already there";
}

TEST_F(CreateDirsTest, OpenDirectoriesAreTightenedForeignOrLinkedOnesRefused) {
  ASSERT_EQ(geteuid(), 0u) << "a directory of another owner is made as root";
  namespace fs = std::filesystem;
  const std::string logs = cfg_.Log.FilePath.BasePath, data = cfg_.DataStore.BaseDir;
  fs::create_directories(logs);
  fs::create_directories(data);

  ::chmod(logs.c_str(), 0777);
  ::chmod(data.c_str(), 0750);  // group may read, not write: the owner's choice stays
  ASSERT_FALSE(internal::createDirs(cfg_, 0));
  EXPECT_EQ(Mode(logs), 0700u);
  EXPECT_EQ(Mode(data), 0750u);

  // The log directory is handled first and passes, so the error comes from the data directory.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  EXPECT_EQ(internal::createDirs(cfg_, 0).text(),
            "datastore dir:[" + data + "] create error:[" + data +
                ": owned by uid 65534, must be owned by uid 0]");

  // A directory swapped for a link to one elsewhere (here one that would pass every other test).
  fs::remove_all(logs);
  fs::create_directories(tmp_ / "elsewhere");
  ::chmod((tmp_ / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(tmp_ / "elsewhere", logs);
  // The data directory still belongs to uid 65534 here, yet the log directory's error is expected,
  // since createDirs returns at its first failure.
  EXPECT_EQ(internal::createDirs(cfg_, 0).text(),
            "log dir:[" + logs + "] create error:[mkdir " + logs + ": is a symbolic link]");
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

TEST(SignalNameTest, NamesTheStopSignals) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

TEST(SignalWatcherTest, DestroyingAWaitingWatcherJoinsItsTask) {
  bool cancelled = false;
  auto w = SignalWatcher::Start([&cancelled] { cancelled = true; });
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // 0 stands for no stop signal received so far.
  EXPECT_EQ((*w)->signal(), 0);
  // The arrow reaches the unique_ptr inside the result, so this destroys the watcher while the
  // result itself lives on. The flag is read afterwards, when the watcher's task can no longer set
  // it.
  w->reset();
  EXPECT_FALSE(cancelled);
}

}  // namespace
}  // namespace service
