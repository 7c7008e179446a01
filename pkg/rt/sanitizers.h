// What a program of a sanitizer build ends with when a sanitizer finds a fault: an exit status of
// its own per sanitizer, which no program of ours uses for anything else. A test that expects a
// program it started to fail with 1 (a bad configuration, say) would otherwise take the runtime's
// default status 1 after a use-after-free or a leak for the failure it expected.
//
// The statuses are compiled into every program of a sanitizer build (sanitizer_defaults.cpp), so
// they hold for programs that tests start with an environment of their own too; the *_OPTIONS
// variables still add to them. AddressSanitizer and LeakSanitizer share one setting in the
// runtime, and so one status.
#pragma once

// The statuses as the runtimes' options spell them: a literal each, because the runtime reads
// its defaults before any constructor of ours has run.
#define ZELT_ASAN_EXIT 81
#define ZELT_UBSAN_EXIT 82
#define ZELT_TSAN_EXIT 83

namespace rt {

// A memory error or a leak (AddressSanitizer, LeakSanitizer; rt::Exit's leak check too).
inline constexpr int kAddressSanitizerExit = ZELT_ASAN_EXIT;
// Undefined behaviour (UndefinedBehaviorSanitizer stops the program at its first finding).
inline constexpr int kUndefinedSanitizerExit = ZELT_UBSAN_EXIT;
// A data race or another thread fault (ThreadSanitizer reports them all and ends the program
// with this status; its own _exit only in place of 0, rt::Exit in place of any status).
inline constexpr int kThreadSanitizerExit = ZELT_TSAN_EXIT;

// The sanitizer that ends a program with `status`, as its report names it; nullptr for any other
// status.
constexpr const char* SanitizerOfExit(int status) {
  switch (status) {
    case kAddressSanitizerExit:
      return "AddressSanitizer (or LeakSanitizer)";
    case kUndefinedSanitizerExit:
      return "UndefinedBehaviorSanitizer";
    case kThreadSanitizerExit:
      return "ThreadSanitizer";
    default:
      return nullptr;
  }
}

}  // namespace rt
