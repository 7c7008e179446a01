// A test program that hangs names where it stood. When the program's CTest entry gives it a limit
// (ZELT_TEST_TIMEOUT, in seconds, set by the test registration in cmake/zelt.cmake), a watchdog
// process forked as the program starts waits for that long. If the program still runs then, the
// watchdog prints to the program's standard error:
//
//   - the step the program was in (the GoogleTest case; a Qt Test program's stacks name it),
//   - the stack of every thread of the program and of every program it started (gdb in batch
//     mode; each thread's kernel wait channel when gdb is missing or slow),
//   - the tails of the files the program asked to be shown (the logs of any agent it started,
//     a child's output),
//
// then kills the program and everything it started, so that CTest reports a failure with that
// output instead of killing a silent program at its own, later limit.
//
// A process and not a thread: a program that hangs in its allocator or the dynamic loader's lock
// would hang a thread of its own that tried to report it. The watchdog ends with the program.
#pragma once

#include <string>

namespace testsupport::watchdog {

// The variable that carries an entry's limit. Start takes it out of the environment, so that the
// programs a test starts (which may be test programs themselves) run no watchdogs of their own:
// this one reports them.
inline constexpr char kLimitVariable[] = "ZELT_TEST_TIMEOUT";

// Starts the watchdog when the environment gives a limit; call it first in main, while the
// program has only its one thread (it forks). `program` names it in the report.
void Start(const char* program);

// The tail of the file at `path` goes into the report, when the file is there by then. No-op
// without a watchdog.
void ShowFile(const std::string& path);

// What the program is doing now, for the report's first line. No-op without a watchdog.
void Step(const std::string& what);

}  // namespace testsupport::watchdog
