// Test helper: the device's side of the ESP exchange for an independent implementation to check.
// Reads one JSON request on stdin (the device's private key, both seeds, payloads to encode and
// gateway packets to decode per algorithm) and writes the derived keys, SPI, encoded datagrams
// and decoded payloads as JSON on stdout. Test use only: it prints key material.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "tunnel/esp/coder.h"
#include "tunnel/keys.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

Bytes FromHex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <typename Range>
std::string ToHex(const Range& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 0xf];
  }
  return s;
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
  resp["device_public"] = ToHex(kp->public_);
  resp["local_public_hex"] = si.LocalSeed.PublicSeedHex;
  resp["spi"] = *spi;
  resp["in_key"] = ToHex(k->inKey);
  resp["in_salt"] = ToHex(k->inSalt);
  resp["out_key"] = ToHex(k->outKey);
  resp["out_salt"] = ToHex(k->outSalt);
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
      out["encoded"].push_back(ToHex(*d));
    }
    out["decoded"] = json::array();
    for (const auto& p : c["packets"]) {
      auto d = (*coder)->Decode(FromHex(p));
      out["decoded"].push_back(d ? json{{"payload", ToHex(*d)}}
                                 : json{{"error", d.error().text()}});
    }
    resp["cases"].push_back(out);
  }
  std::cout << resp.dump() << "\n";
  return 0;
}
