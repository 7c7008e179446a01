// Process-wide services: the one way out of the process, and the non-cryptographic random
// generator behind request numbers.
#pragma once

#include <cstdint>
#include <functional>

namespace rt {

// Registers work to run before the process ends through Exit (the logs flush themselves here).
void OnExit(std::function<void()> flush);
// Runs the registered flushes in reverse order of registration, then ends the process with
// `code` without running static destructors (other threads may still be running). Under
// AddressSanitizer it checks for leaks first, and a leak ends the process with the sanitizer's
// status instead; under ThreadSanitizer a run that reported ends with that sanitizer's status
// (pkg/rt/sanitizers.h).
[[noreturn]] void Exit(int code);

// The process-wide pseudo-random generator, seeded once with the time in nanoseconds.
// Not a secure source: for request numbers and transaction ids only.
uint64_t RandInt63();
void SeedRand(uint64_t seed);

}  // namespace rt
