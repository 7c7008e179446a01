#include "tests/support/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport::watchdog {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the report may take: gdb attaching to a large sanitizer build on a loaded machine takes
// seconds per program. The test registration gives CTest's limit this much more than the entry's.
constexpr auto kReportBudget = 60s;
// The files whose tails the report shows: the latest ones asked for, each cut to its last lines.
constexpr size_t kFilesKept = 16;
constexpr size_t kTailLines = 60;
constexpr size_t kTailBytes = 12 * 1024;

// The program's end of the pipe to its watchdog; -1 without one. Set once, before any thread.
int toWatchdog = -1;

// One request on the pipe, a line of its own: "F <path>" a file to show, "S <step>" the step.
void Send(char kind, const std::string& text) {
  if (toWatchdog < 0) return;
  std::string line = std::string(1, kind) + " " + text;
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  // A write of at most PIPE_BUF bytes is never interleaved with another thread's; a longer path
  // or step is not worth splitting.
  if (line.size() > PIPE_BUF) return;
  // The end is non-blocking: a watchdog that fell behind loses a line, the test never waits.
  [[maybe_unused]] ssize_t n = ::write(toWatchdog, line.data(), line.size());
}

// ---- the watchdog process ----

void Out(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string CommandLine(pid_t pid) {
  std::string s = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  s = Trimmed(s);
  constexpr size_t kMax = 400;
  return s.size() > kMax ? s.substr(0, kMax) + " ..." : s;
}

// A process's parent and state from /proc/<pid>/stat ("pid (comm) S ppid ..."; comm may hold
// blanks and parentheses, so the fields are read after its last ')').
bool ParentAndState(pid_t pid, pid_t* ppid, char* state) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  return static_cast<bool>(rest >> *state >> *ppid);
}

// `root` and every process below it, parents before their children; the watchdog itself left out.
std::vector<pid_t> Tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      pid_t ppid = 0;
      char state = 0;
      if (*end != '\0' || pid <= 0 || !ParentAndState(static_cast<pid_t>(pid), &ppid, &state)) {
        continue;
      }
      children.emplace(ppid, static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) {
      if (it->second != ::getpid()) tree.push_back(it->second);
    }
  }
  return tree;
}

// Each thread's name, state and kernel wait channel: where a thread blocked in a system call
// waits, even when gdb cannot say.
std::string Threads(pid_t pid) {
  std::string out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "  (gone)\n";
  std::vector<long> tids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') tids.push_back(std::atol(e->d_name));
  }
  ::closedir(d);
  std::sort(tids.begin(), tids.end());
  for (long tid : tids) {
    const std::string t = dir + "/" + std::to_string(tid);
    pid_t ignored = 0;
    char state = '?';
    ParentAndState(static_cast<pid_t>(tid), &ignored, &state);
    out += "  thread " + std::to_string(tid) + " \"" + Trimmed(ReadAll(t + "/comm")) + "\" state " +
           state + " wchan " + Trimmed(ReadAll(t + "/wchan")) + "\n";
  }
  return out;
}

// gdb's stacks of one process, written to a file of its own while the others' are taken.
struct Stacks {
  pid_t target = 0;
  pid_t gdb = -1;
  std::string file;
  bool done = false;
  int status = 0;
};

void StartGdb(Stacks& s) {
  char path[] = "/tmp/zelt-watchdog-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return;
  s.file = path;
  const std::string pid = std::to_string(s.target);
  std::vector<const char*> argv = {"gdb",
                                   "-batch",
                                   "-nx",
                                   "-iex",
                                   "set debuginfod enabled off",
                                   "-ex",
                                   "set print frame-arguments none",
                                   "-ex",
                                   "set print entry-values no",
                                   "-ex",
                                   "thread apply all bt",
                                   "-p",
                                   pid.c_str(),
                                   nullptr};
  s.gdb = ::fork();
  if (s.gdb == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(fd);
}

// What gdb printed, without its chatter about attaching, from the first thread's stack on when
// there is one. Threads whose stacks are the same but for addresses (a pool's idle workers) are
// shown once, with the others named.
std::string GdbOutput(const Stacks& s) {
  std::istringstream in(ReadAll(s.file));
  std::string before;  // what came before the first thread's stack (an error, say)
  struct Group {
    std::string header, stack;
    std::vector<std::string> more;  // the other threads' ids
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> byStack;  // a stack without its addresses -> its group
  std::string header, stack;
  static const std::regex address("0x[0-9a-f]+");
  static const std::regex lwp("LWP ([0-9]+)");
  auto flush = [&] {
    if (header.empty()) return;
    const std::string key = std::regex_replace(stack, address, "");
    if (auto it = byStack.find(key); it != byStack.end()) {
      std::smatch id;
      groups[it->second].more.push_back(std::regex_search(header, id, lwp) ? id[1].str() : "?");
    } else {
      byStack.emplace(key, groups.size());
      groups.push_back({header, stack, {}});
    }
    header.clear();
    stack.clear();
  };
  for (std::string line; std::getline(in, line);) {
    bool noise = false;
    for (const char* n :
         {"[New LWP ", "[Thread debugging using", "Using host libthread_db", "[Inferior "}) {
      noise = noise || line.rfind(n, 0) == 0;
    }
    if (noise) continue;
    if (line.rfind("Thread ", 0) == 0) {
      flush();
      header = line;
    } else if (!header.empty()) {
      stack += line + "\n";
    } else {
      before += line + "\n";
    }
  }
  flush();
  if (groups.empty()) return before;
  std::string out;
  for (const Group& g : groups) {
    out += g.header + "\n" + g.stack;
    if (g.more.empty()) continue;
    out += "  (the same stack in " + std::to_string(g.more.size()) + " more thread" +
           (g.more.size() == 1 ? "" : "s") + ", LWP";
    for (const std::string& id : g.more) out += " " + id;
    out += ")\n";
  }
  return out;
}

std::string Tail(const std::string& path) {
  const std::string text = ReadAll(path);
  // The start of the last kTailLines lines (a final newline ends the last one, it opens none).
  size_t from = text.size();
  for (size_t lines = 0; from > 0; --from) {
    if (text[from - 1] == '\n' && from != text.size() && ++lines == kTailLines) break;
  }
  if (text.size() - from > kTailBytes) from = text.size() - kTailBytes;
  return (from > 0 ? "[...]\n" : "") + text.substr(from);
}

struct Watch {
  std::string program;
  pid_t target = 0;
  long limitSeconds = 0;
  // Empty while the program has told none (a Qt Test program tells none: its stacks name it).
  std::string step;
  std::deque<std::string> files;

  void Take(const std::string& line) {
    if (line.size() < 2 || line[1] != ' ') return;
    const std::string text = line.substr(2);
    if (line[0] == 'S') {
      step = text;
    } else if (line[0] == 'F') {
      files.erase(std::remove(files.begin(), files.end(), text), files.end());
      files.push_back(text);
      if (files.size() > kFilesKept) files.pop_front();
    }
  }

  void Report() {
    const std::vector<pid_t> tree = Tree(target);
    Out("\nwatchdog: " + program + " (pid " + std::to_string(target) + ") still runs " +
        std::to_string(limitSeconds) + " s after it started, the limit of its test entry (" +
        kLimitVariable + ")" + (step.empty() ? "" : "; it was in " + step) +
        ". The stacks of its threads and of the programs it started (" +
        std::to_string(tree.size() - 1) +
        ") follow, then the tails of their logs; then it is killed.\n");

    std::vector<Stacks> stacks(tree.size());
    for (size_t i = 0; i < tree.size(); ++i) {
      stacks[i].target = tree[i];
      StartGdb(stacks[i]);
    }
    const auto until = Clock::now() + kReportBudget - 10s;
    for (bool pending = true; pending && Clock::now() < until;) {
      pending = false;
      for (Stacks& s : stacks) {
        if (s.gdb <= 0 || s.done) continue;
        if (::waitpid(s.gdb, &s.status, WNOHANG) == s.gdb) {
          s.done = true;
        } else {
          pending = true;
        }
      }
      if (pending) std::this_thread::sleep_for(100ms);
    }
    for (size_t i = 0; i < tree.size(); ++i) {
      Stacks& s = stacks[i];
      pid_t ppid = 0;
      char state = '?';
      ParentAndState(s.target, &ppid, &state);
      Out("\n=== " +
          std::string(i == 0 ? "the test program" : "started by pid " + std::to_string(ppid)) +
          ": pid " + std::to_string(s.target) + " state " + state + ": " + CommandLine(s.target) +
          "\n" + Threads(s.target) + "\n");
      if (s.gdb > 0 && !s.done) {
        ::kill(s.gdb, SIGKILL);
        ::waitpid(s.gdb, &s.status, 0);
        Out("gdb did not finish in time; what it printed:\n");
      } else if (s.gdb <= 0 ||
                 (WIFEXITED(s.status) && WEXITSTATUS(s.status) == 127 && GdbOutput(s).empty())) {
        Out("(no stacks: gdb is not installed; scripts/setup installs it)\n");
      }
      Out(GdbOutput(s));
      if (!s.file.empty()) ::unlink(s.file.c_str());
    }

    for (const std::string& f : files) {
      if (::access(f.c_str(), R_OK) != 0) continue;
      Out("\n=== the tail of " + f + "\n" + Tail(f));
    }

    // The program's end would end the watchdog too (its parent-death signal), before it ended the
    // program's children and said so.
    ::prctl(PR_SET_PDEATHSIG, 0);
    // The program first, so that it starts nothing more; then everything it had started.
    ::kill(target, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
    Out("\nwatchdog: killed " + program + " (pid " + std::to_string(target) +
        ") and the programs it started, " + std::to_string(limitSeconds) + " s after it started" +
        (step.empty() ? "" : ": it hung in " + step) + " (stacks above)\n");
  }
};

[[noreturn]] void RunWatchdog(Watch w, int in) {
  // It ends with the program, however the program ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != w.target) ::_exit(0);
  ::prctl(PR_SET_NAME, "zelt-watchdog");
  // A reader of the report that went away must not end the watchdog before it ends the program.
  ::signal(SIGPIPE, SIG_IGN);
  // Nothing of the program's stays open here but the standard streams and the pipe.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > STDERR_FILENO && fd != in && fd != ::dirfd(d)) {
        fds.push_back(fd);
      }
    }
    ::closedir(d);
    for (int fd : fds) ::close(fd);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(w.limitSeconds);
  std::string buf;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{in, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The program closed its end: it ended (or exec'd), and there is nothing left to watch.
    if (n <= 0) ::_exit(0);
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      w.Take(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  w.Report();
  ::_exit(0);
}

}  // namespace

void Start(const char* program) {
  const char* value = std::getenv(kLimitVariable);
  if (value == nullptr || *value == '\0' || toWatchdog >= 0) return;
  char* end = nullptr;
  const long limit = std::strtol(value, &end, 10);
  const std::string text = value;
  ::unsetenv(kLimitVariable);
  if (*end != '\0' || limit <= 0) {
    std::fprintf(stderr, "watchdog: %s=%s is not a number of seconds: no watchdog\n",
                 kLimitVariable, text.c_str());
    return;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "watchdog: pipe: %s: no watchdog\n", std::strerror(errno));
    return;
  }
  Watch w;
  w.program = program;
  w.target = ::getpid();
  w.limitSeconds = limit;
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "watchdog: fork: %s: no watchdog\n", std::strerror(errno));
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  if (pid == 0) {
    ::close(p[1]);
    RunWatchdog(std::move(w), p[0]);
  }
  ::close(p[0]);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  toWatchdog = p[1];
}

void ShowFile(const std::string& path) { Send('F', path); }

void Step(const std::string& what) { Send('S', what); }

}  // namespace testsupport::watchdog
