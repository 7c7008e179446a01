// Helpers of the service shell, shared by its files and reached directly by its tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "cmd/zeltd/config/config.h"
#include "cmd/zeltd/service/service.h"
#include "pkg/machine/machine.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "tunnel/network/dns.h"
#include "tunnel/network/host.h"
#include "tunnel/network/routes.h"

namespace service::internal {

// RFC 3339 with seconds and a numeric offset: "2024-05-28T10:18:03+05:30", "Z" for UTC.
// `local` holds the broken-down local time, `gmtoff` its offset east of UTC in seconds.
std::string FormatRFC3339(const std::tm& local, long gmtoff);
// The current local time in that form.
std::string LocalTimeRFC3339(std::chrono::system_clock::time_point t);

// Creates the log, data-store and pid directories (0700 with their missing parents), and makes
// sure the log and data-store directories are `owner`'s (the agent's own user, root), not
// symbolic links, and closed to group and others (tightened when open to writes). Failures: "log
// dir:[%s] create error:[%w]", "datastore dir:[%s] create error:[%w]", "pid file dir:[%s] create
// error:[%w]".
rt::Error createDirs(const config::Config& cfg, uid_t owner);

// Takes back what an earlier run that ended with its tunnel up (killed, crashed) left on the host:
// every route of the agent's protocol (the adapter went with the process, the routes around the
// tunnel did not) and the resolver file the tunnel wrote (the saved original goes back;
// systemd-resolved's per-link settings went with the adapter). Called before any tunnel starts.
// The routes are removed only under the namespace's claim (tunnel/network/routes.h, in
// `claimDir`): an agent started beside a live one leaves that one's routes alone; the resolver
// file has a live-owner lock of its own. What it does and what fails is logged, and nothing of it
// stops the start. Returns the claim, to keep until the process ends (none when another holds it).
std::unique_ptr<tunnel::network::RoutesClaim> removeTunnelLeftovers(
    tunnel::network::Host& host, const tunnel::network::ResolvConfOptions& resolvConf,
    const std::string& claimDir);

// The User-Agent builder over a copy of the machine identity taken now.
std::function<std::string(const rt::Context&)> UserAgentGetter(const machine::Info& info);

// The agent manager with everything it is given. Failures: "new store handler: %w",
// "new agent-ctl client: %w", "new tunnel logger: %w".
rt::Result<std::unique_ptr<Manager>> newAgentManager(const config::Config& cfg,
                                                     const machine::Info& info, const Config& build,
                                                     const RunOptions& opts);

}  // namespace service::internal
