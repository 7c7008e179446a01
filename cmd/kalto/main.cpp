/*
 * Connects kalto::Main to the process's real streams and environment and returns its result as the
 * exit code.
 */
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "cmd/kalto/app.h"
#include "pkg/rt/process.h"

int main(int argc, char** argv) {
  // With the signal ignored, a write to a closed connection returns an error that Main can report.
  signal(SIGPIPE, SIG_IGN);
  rt::SeedRand(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                     std::chrono::nanoseconds(1)));
  kalto::Env env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  int code = kalto::Main(argc, argv, env);
  std::cout.flush();
  return code;
}
