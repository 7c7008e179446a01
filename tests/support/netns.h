// A private network namespace for one test body: nothing it binds or sends can reach or disturb
// the host's own loopback.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs `body` on a new thread that has left for a network namespace of its own (with its
// loopback interface up), and waits for it. Sockets the body opens, and threads and child
// processes it starts, live in that namespace; the namespace goes when the last of them has.
// Returns "" once the body has run, else why it could not (needs root): such a test must fail,
// not skip quietly.
std::string RunInPrivateNetns(const std::function<void()>& body);

}  // namespace testsupport
