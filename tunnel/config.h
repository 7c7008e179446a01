// The tunnel handler's configuration and the interfaces through which it asks its user for the
// Access Gateway information and the connection profile. Everything the module needs from the
// agent passes through `HandlerConfig`; the module calls nothing of the agent.
//
// Thread-safety: the getters are called on the handler's attempt task, one call at a time; the
// event callback is called synchronously on the task that reached the state and must return
// without waiting for the handler (in particular it must not stop it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "tunnel/common/logger.h"
#include "tunnel/discovery/info.h"
#include "tunnel/keys.h"
#include "tunnel/profile.h"
#include "tunnel/state.h"

namespace tunnel {

class PAGInfoGetter {
 public:
  virtual ~PAGInfoGetter() = default;
  // Once per attempt. Returns the information or an error, never neither.
  virtual rt::Result<InitialPAGInfo> GetPAGInfo(const rt::Context& ctx,
                                                discovery::CombinedInfo info) = 0;
};

class ProfileGetter {
 public:
  virtual ~ProfileGetter() = default;
  // Once per attempt, also when the gateway answered directly. The getter fills the profile
  // from its own source, `CreateTunnel` included; the handler then adds the discovery result and
  // the key pair. Returns the profile or an error, never neither.
  virtual rt::Result<Profile> GetProfile(const rt::Context& ctx, discovery::CombinedInfo info,
                                         SeedData localSeed, bool reachable,
                                         bool directlyConnectedToPAG) = 0;
};

using EventHandler = std::function<void(const Event&)>;

// Zero values take the handler's defaults (given in the comments); for the three counters, the
// interval and the threshold only an exact 0 does, and a negative value switches its rule off.
struct HandlerConfig {
  std::shared_ptr<common::Logger> Logger;                // NullLogger
  std::string V4DiscoveryServerAddr;                     // host:port
  std::string V6DiscoveryServerAddr;                     // host:port
  std::string EnterpriseName;                            // mixed into the reachability digest
  std::shared_ptr<tunnel::PAGInfoGetter> PAGInfoGetter;  // required
  std::shared_ptr<tunnel::ProfileGetter> ProfileGetter;  // required
  tunnel::EventHandler EventHandler;                     // does nothing
  int64_t ConsecutiveDiscoveryFailures = 0;              // 3
  int64_t ConsecutiveGetPAGInfoFailures = 0;             // 3
  int64_t ConsecutiveGetProfileFailures = 0;             // 3
  std::chrono::nanoseconds HBFailureWindowInterval{0};   // 300 s; above 24 h refused (logged)
  int64_t HBFailureWindowThreshold = 0;                  // 3; then below 1 becomes 1
  std::shared_ptr<tunnel::KeyReader> KeyReader;          // the system's secure random source
  uint16_t SourcePort = 0;                               // 0: any port
  bool DumpIngressPacketMeta = false;
  bool DumpEgressPacketMeta = false;
  bool LogSubnetsUpdates = false;
};

}  // namespace tunnel
