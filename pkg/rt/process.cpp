#include "pkg/rt/process.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <vector>

// GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZELT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELT_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef ZELT_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define ZELT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELT_THREAD_SANITIZER 1
#endif
#endif
#ifdef ZELT_THREAD_SANITIZER
#include "pkg/rt/sanitizers.h"

namespace {
std::atomic<bool> threadSanitizerReported{false};
}  // namespace

// ThreadSanitizer calls this for every report it prints (not for suppressed ones). Its own _exit
// puts its status in place of the program's only when the program's is 0: Exit does the same for
// any other, so a race in a run that ends with 1 cannot pass for the failure a test expected.
extern "C" void __tsan_on_report(void*) {
  threadSanitizerReported.store(true, std::memory_order_relaxed);
}
#endif

namespace rt {
namespace {
std::mutex& ExitMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& Flushes() {
  static std::vector<std::function<void()>> v;
  return v;
}

struct Rand {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                            std::chrono::nanoseconds(1))};
};
Rand& TheRand() {
  static Rand r;
  return r;
}
}  // namespace

void OnExit(std::function<void()> flush) {
  std::lock_guard lk(ExitMu());
  Flushes().push_back(std::move(flush));
}

void Exit(int code) {
  // One way out: a second caller (say the accept task failing while the main thread exits) waits
  // here for the first to end the process, so flushes never run twice at once.
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    for (;;) ::pause();
  }
  std::vector<std::function<void()>> flushes;
  {
    std::lock_guard lk(ExitMu());
    flushes = Flushes();
  }
  for (auto it = flushes.rbegin(); it != flushes.rend(); ++it) (*it)();
  // Whatever the program printed before any log existed must not be lost at _exit.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#ifdef ZELT_ADDRESS_SANITIZER
  // LeakSanitizer looks at exit() and at a return from main, never at _exit: without this no run
  // of the agent would ever be checked. A leak ends the process here with its report on standard
  // error and AddressSanitizer's exit status (pkg/rt/sanitizers.h) in place of `code`.
  __lsan_do_leak_check();
#endif
#ifdef ZELT_THREAD_SANITIZER
  if (threadSanitizerReported.load(std::memory_order_relaxed)) code = kThreadSanitizerExit;
#endif
  _exit(code);
}

uint64_t RandInt63() {
  auto& r = TheRand();
  std::lock_guard lk(r.mu);
  return r.gen() >> 1;
}

void SeedRand(uint64_t seed) {
  auto& r = TheRand();
  std::lock_guard lk(r.mu);
  r.gen.seed(seed);
}

}  // namespace rt
