// The device side of a tunnel for tests and for trying it by hand: the gateway information and
// the connection profile read from a JSON file (again on every attempt, so an edit takes effect
// at the next one), optionally with the device's local seed registered with the reference
// gateway (tests/refgateway/refgateway.py) over its control socket, and every event written as
// one JSON line.
//
// The file:
//   {"pag": {"device_uid": "gw-uid", "display_name": "...", "esp": "203.0.113.2:4500",
//            "esp_private": "(optional, the same as esp when absent)",
//            "hb": "198.51.100.1:4501", "try_me_url": "", "ru_url": "http://203.0.113.2:8080/ru"},
//    "profile": {"device_uid": "dev-uid", "tun_name": "zht0", "tun_addr": "198.51.100.2/32",
//                "mtu": 1400, "create_tunnel": true, "algo": 0,
//                "local_seed": {"hash": "text", "spi_base": 3, "spi_buffer_size": 256,
//                               "id_in_endpoint": 250},
//                "peer_seed": {"id": "G1", "public": "hex (not needed when registering)",
//                              "hash": "text", "spi_base": 3, "spi_buffer_size": 256,
//                              "id_in_endpoint": 10},
//                "full_tunnel": false, "inclusions": [], "forced_inclusions": [],
//                "exclusions": [], "inclusion_fqdns": [], "exclusion_fqdns": [],
//                "allow_local_route_conflict": false, "dns_servers": [],
//                "route_all_domains": false, "match_domains": [], "search_domains": []}}
// "algo" is the tunnel's own numbering (0 AES-GCM-256 ... 5 NULL). Hashes are texts whose bytes
// are the key-derivation keys.
//
// Thread-safety: the getters are called by the handler one at a time; EventLine is a pure function.
#pragma once

#include <string>

#include "pkg/rt/error.h"
#include "tunnel/config.h"
#include "tunnel/state.h"

namespace tunnelharness {

// The file's content as the two records, with the local seed's parts taken from the file.
struct FileConfig {
  tunnel::InitialPAGInfo pag;
  tunnel::Profile profile;  // LocalSeed without its key (the handler makes one per attempt)
  std::string localHashText, peerHashText;
};

// Reads and checks the file; a clear error names the first bad field.
rt::Result<FileConfig> ReadConfig(const std::string& path);

// The reference gateway's control channel: one JSON request line, one JSON answer line.
// Error text when it cannot be reached or answers with an error.
rt::Result<std::string> ControlRequest(const std::string& socketPath, const std::string& line);

// Both getters over the file; with a control socket the local seed is registered there first and
// the gateway's public seed taken from the answer.
class FileGetters final : public tunnel::PAGInfoGetter, public tunnel::ProfileGetter {
 public:
  FileGetters(std::string path, std::string controlSocket)
      : path_(std::move(path)), control_(std::move(controlSocket)) {}
  rt::Result<tunnel::InitialPAGInfo> GetPAGInfo(const rt::Context& ctx,
                                                tunnel::discovery::CombinedInfo info) override;
  rt::Result<tunnel::Profile> GetProfile(const rt::Context& ctx,
                                         tunnel::discovery::CombinedInfo info,
                                         tunnel::SeedData localSeed, bool reachable,
                                         bool directlyConnectedToPAG) override;

 private:
  std::string path_, control_;
};

// One line of JSON (no line feed) for an event.
std::string EventLine(const tunnel::Event& e);

}  // namespace tunnelharness
