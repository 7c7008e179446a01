// Test helper: the device's side of the ESP exchange for an independent implementation to check.
// Reads one JSON request on stdin (the device's private key, both seeds, payloads to encode and
// gateway packets to decode per algorithm) and writes the derived keys, SPI, encoded datagrams
// and decoded payloads as JSON on stdout. Test use only: it prints key material.
#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunnel/common/hex.h"
#include "tunnel/esp/coder.h"
#include "tunnel/keys.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

using tunnel::common::Hex;

Bytes FromHex(const std::string& s) {
  auto b = tunnel::common::DecodeHex(s);
  if (!b) throw std::runtime_error(b.error().text());
  return *b;
}

class GivenKey final : public tunnel::KeyReader {
 public:
  explicit GivenKey(Bytes k) : k_(std::move(k)) {}
  rt::Error Read(std::span<uint8_t> out) override {
    if (k_.size() != out.size()) return rt::NewError("wrong private key size");
    std::copy(k_.begin(), k_.end(), out.begin());
    return {};
  }

 private:
  Bytes k_;
};

int Fail(const std::string& what) {
  std::cerr << what << "\n";
  return 1;
}

}  // namespace

int main() {
  json req = json::parse(std::cin);
  GivenKey reader(FromHex(req["device_private"]));
  auto kp = tunnel::newKeyPair(reader);
  if (!kp) return Fail(kp.error().text());

  tunnel::SeedInfo si;
  si.keyPair = *kp;
  si.LocalSeed = tunnel::newLocalSeed(*kp);
  const json& ls = req["local_seed"];
  Bytes lh = FromHex(ls["hash"]);
  si.LocalSeed.Hash.assign(lh.begin(), lh.end());
  si.LocalSeed.SPIBase = ls["spi_base"];
  si.LocalSeed.SPIBufferSize = ls["spi_buffer_size"];
  si.LocalSeed.IDInEndpoint = ls["id_in_endpoint"];
  const json& ps = req["peer_seed"];
  si.PeerSeed.PublicSeedHex = ps["public_hex"];
  Bytes ph = FromHex(ps["hash"]);
  si.PeerSeed.Hash.assign(ph.begin(), ph.end());
  si.PeerSeed.IDInEndpoint = ps["id_in_endpoint"];

  auto k = tunnel::genTunnelKeys(si);
  if (!k) return Fail(k.error().text());
  auto spi = tunnel::generateSPI(si);
  if (!spi) return Fail(spi.error().text());

  json resp;
  resp["device_public"] = Hex(kp->public_);
  resp["local_public_hex"] = si.LocalSeed.PublicSeedHex;
  resp["spi"] = *spi;
  resp["in_key"] = Hex(k->inKey);
  resp["in_salt"] = Hex(k->inSalt);
  resp["out_key"] = Hex(k->outKey);
  resp["out_salt"] = Hex(k->outSalt);
  resp["cases"] = json::array();
  for (const json& c : req["cases"]) {
    auto algo = static_cast<tunnel::esp::EncryptionAlgorithm>(c["algo"].get<int>());
    auto coder = tunnel::esp::NewPacketCoder(tunnel::saParams(*k, *spi, algo));
    if (!coder) return Fail(coder.error().text());
    json out;
    out["algo"] = c["algo"];
    out["encoded"] = json::array();
    for (const auto& p : c["payloads"]) {
      auto d = (*coder)->Encode(FromHex(p));
      if (!d) return Fail(d.error().text());
      out["encoded"].push_back(Hex(*d));
    }
    out["decoded"] = json::array();
    for (const auto& p : c["packets"]) {
      auto d = (*coder)->Decode(FromHex(p));
      out["decoded"].push_back(d ? json{{"payload", Hex(*d)}} : json{{"error", d.error().text()}});
    }
    resp["cases"].push_back(out);
  }
  std::cout << resp.dump() << "\n";
  return 0;
}
