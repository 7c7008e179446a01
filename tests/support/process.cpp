#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "pkg/rt/sanitizers.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/watchdog.h"

extern char** environ;

namespace testsupport {

Process::Process(const std::string& bin, const std::string& argv0, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env, const std::string& outDir,
                 const std::string& label, bool stdinPipe)
    : label_(label),
      out_(outDir + "/" + label + ".stdout"),
      err_(outDir + "/" + label + ".stderr") {
  watchdog::ShowFile(out_);
  watchdog::ShowFile(err_);
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    const std::string key = v.substr(0, v.find('='));
    if (key == "NOTIFY_SOCKET" || env.count(key) != 0) continue;
    vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  if (pid_ == 0) {
    // A test that crashes must not leave a child holding fixed ports.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int i = stdinPipe ? in[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (stdinPipe) {
    ::close(in[0]);
    stdin_ = in[1];
  }
}

Process::~Process() {
  if (stdin_ >= 0) ::close(stdin_);
  if (status_ || pid_ <= 0) return;
  // One that ended by itself before its test let it go may have been stopped by a sanitizer.
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    Ended(st);
    return;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
}

void Process::AlsoReportsTo(std::string path) {
  report_ = std::move(path);
  watchdog::ShowFile(report_);
}

void Process::Signal(int sig) const {
  // Never -1: that would signal every process the test may signal.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Process::Ended(int waitStatus) {
  status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  const char* sanitizer = rt::SanitizerOfExit(*status_);
  if (sanitizer == nullptr) return;
  // The report is at the end of what the program wrote to its standard error.
  auto tail = [](const std::string& path) {
    const std::string text = ReadFile(path);
    constexpr size_t kKeep = 32 * 1024;
    return text.size() > kKeep ? "..." + text.substr(text.size() - kKeep) : text;
  };
  std::string report = tail(err_);
  if (!report_.empty()) report += "\n" + report_ + ":\n" + tail(report_);
  ADD_FAILURE() << label_ << " (pid " << pid_ << ") was stopped by " << sanitizer
                << " (exit status " << *status_ << "); its standard error:\n"
                << report;
}

void Process::WriteStdin(const std::string& s) const {
  ASSERT_EQ(::write(stdin_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  Eventually(
      [this] {
        int st = 0;
        if (!status_ && pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) Ended(st);
        return status_.has_value();
      },
      limit);
  return status_;
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

ShellResult Shell(const std::string& cmd) {
  ShellResult r{-1, ""};
  // The group keeps a redirection inside `cmd` (2>/dev/null, say) in force.
  if (FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    r.status = ::pclose(p);
  }
  return r;
}

}  // namespace testsupport
