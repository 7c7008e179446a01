// The sanitizers' defaults, compiled into every program of a sanitizer build (the build adds this
// file to each executable; see sanitizers.h for the statuses). The runtimes call these while the
// program loads, before any constructor: they return literals and touch nothing else.
#include "pkg/rt/sanitizers.h"

#define ZELT_STR(x) ZELT_STR_(x)
#define ZELT_STR_(x) #x

extern "C" {

const char* __asan_default_options() { return "exitcode=" ZELT_STR(ZELT_ASAN_EXIT); }

// UndefinedBehaviorSanitizer only prints and goes on by default, so a test would pass over it:
// every check stops the program (the build also compiles them without recovery).
const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:exitcode=" ZELT_STR(ZELT_UBSAN_EXIT);
}

const char* __tsan_default_options() {
#ifdef ZELT_ENDS_THROUGH_RT_EXIT
  // The program ends in rt::Exit's _exit with the owners of its finished tasks still on the stack
  // that _exit abandons: their threads are not joined, by design, and are no leak.
  return "report_thread_leaks=0:exitcode=" ZELT_STR(ZELT_TSAN_EXIT);
#else
  return "exitcode=" ZELT_STR(ZELT_TSAN_EXIT);
#endif
}

}  // extern "C"
