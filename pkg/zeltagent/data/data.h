// The device record: everything the agent keeps about its enrolment (token, identity, names,
// gateway preference, controller domain prefix, client-certificate material), kept by the
// encrypted store as JSON in "data.dat". The device counts as activated exactly when ActToken is
// not empty. This header holds the record, its JSON form and the store interface the agent
// manager reaches it through; the manager's behaviour lives in pkg/zeltagent.
//
// JSON: every member under its own name, left out when empty; the two nested records are always
// written ({} when all their members are left out); byte strings as padded base64.
//
// Thread-safety: plain values. DataStore implementations say their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace zeltagent {

// The user's preferred Access Gateway. Type is a PAGType: "edge", "edgeGroup" or "creCluster".
struct UserPAGPreference {
  std::string ID;
  std::string Type;
  bool operator==(const UserPAGPreference&) const = default;
};

struct CertData {
  std::string MTLSServerAddress;
  std::vector<uint8_t> Key;   // "RSA PRIVATE KEY" PEM (PKCS#1) of the device key
  std::vector<uint8_t> Cert;  // the device certificate as the controller returned it
  std::vector<uint8_t> OrvantaAgentCtlTrustChain;
  bool operator==(const CertData&) const = default;
};

struct Data {
  std::string ActToken;
  std::string DeviceUID;
  std::string DeviceName;
  std::string EnterpriseName;
  std::string EnterpriseDisplayName;
  std::string UserID;
  UserPAGPreference PAGPreference;
  std::string UserName;
  std::string AgentCtlDomainPrefix;
  zeltagent::CertData CertData;
  bool operator==(const Data&) const = default;
};

// How the agent manager reads, writes and deletes its record. A missing record reads as the
// empty Data and deletes as success.
class DataStore {
 public:
  virtual ~DataStore() = default;
  virtual rt::Error DeleteZeltAgentData(const rt::Context& ctx) = 0;
  virtual rt::Result<Data> GetZeltAgentData(const rt::Context& ctx) = 0;
  virtual rt::Error SetZeltAgentData(const rt::Context& ctx, Data data) = 0;
};

}  // namespace zeltagent

template <>
struct jsonx::Fields<zeltagent::UserPAGPreference> {
  using T = zeltagent::UserPAGPreference;
  static constexpr auto fields =
      std::make_tuple(Field("ID", &T::ID, OmitEmpty), Field("Type", &T::Type, OmitEmpty));
};

template <>
struct jsonx::Fields<zeltagent::CertData> {
  using T = zeltagent::CertData;
  static constexpr auto fields =
      std::make_tuple(Field("MTLSServerAddress", &T::MTLSServerAddress, OmitEmpty),
                      Field("Key", &T::Key, OmitEmpty), Field("Cert", &T::Cert, OmitEmpty),
                      Field("OrvantaAgentCtlTrustChain", &T::OrvantaAgentCtlTrustChain, OmitEmpty));
};

template <>
struct jsonx::Fields<zeltagent::Data> {
  using T = zeltagent::Data;
  static constexpr auto fields = std::make_tuple(
      Field("ActToken", &T::ActToken, OmitEmpty), Field("DeviceUID", &T::DeviceUID, OmitEmpty),
      Field("DeviceName", &T::DeviceName, OmitEmpty),
      Field("EnterpriseName", &T::EnterpriseName, OmitEmpty),
      Field("EnterpriseDisplayName", &T::EnterpriseDisplayName, OmitEmpty),
      Field("UserID", &T::UserID, OmitEmpty), Field("PAGPreference", &T::PAGPreference),
      Field("UserName", &T::UserName, OmitEmpty),
      Field("AgentCtlDomainPrefix", &T::AgentCtlDomainPrefix, OmitEmpty),
      Field("CertData", &T::CertData));
};
