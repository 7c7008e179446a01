// The error value of a failed OpenSSL call.
//
// Thread-safety: OpenSSL's error queue is per thread; call it on the thread whose call failed.
#pragma once

#include "pkg/rt/error.h"

namespace tunnel::common {

// "<what>: <OpenSSL's text of the first queued error>", or "<what> failed" when the queue is
// empty. The thread's error queue is cleared.
rt::Error SslError(const char* what);

}  // namespace tunnel::common
