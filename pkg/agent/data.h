// The agent record of the encrypted store's agent record context. Nothing in this build reads or
// writes it; the store relies only on its JSON form and on the empty record as the value before
// anything is stored. Every member is written under its own name and left out when empty (nested
// records are always written).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/jsonx/jsonx.h"

namespace agent {

// Both members are left out when empty, so an unset preference is written as {}.
struct PAGPreference {
  std::string ID;
  std::string Type;
};

struct UserInfo {
  std::string UserID;
  // The member has the same name as its type, so the type is qualified: the plain name would
  // change its meaning within the struct. Data does the same below.
  agent::PAGPreference PAGPreference;
};

// The byte vectors become base64 strings in the JSON, so they may hold arbitrary bytes, zeros
// included.
struct CertData {
  std::string MTLSServerAddress;
  std::vector<uint8_t> Key;
  std::vector<uint8_t> Cert;
  std::vector<uint8_t> OrvantaAgentCtlTrustChain;
  std::vector<uint8_t> OrvantaServerTrustChain;
};

struct Config {
  std::string UserIdentificationMethod;
  std::string DeactivationConfig;
};

// Version 0 and false flags count as empty, so a record at its defaults is written as {} and the
// JSON does not tell a false flag from one that was never set.
struct IsolationData {
  int64_t Version = 0;
  bool BlockSecConn = false;
  bool Isolate = false;
  std::vector<std::string> BlockedSubnets;
  std::vector<std::string> AllowedSubnets;
};

struct IsolatedFile {
  std::string Filename;
};

struct Data {
  std::string ActToken;
  bool ActNotVerified = false;
  std::string DeviceUID;
  std::string DeviceName;
  std::string EnterpriseName;
  std::string EnterpriseDisplayName;
  std::string UserID;
  std::map<std::string, agent::UserInfo> UserInfo;  // by user name
  std::string AgentCtlDomainPrefix;
  agent::CertData CertData;
  // Each inner vector gets a base64 string of its own: {'a'}, {'b', 'c'} is written as
  // ["YQ==","YmM="].
  std::vector<std::vector<uint8_t>> TrustChainCertData;
  bool DPMViolation = false;
  agent::Config Config;
  std::string AgentAuditData;
  agent::IsolationData IsolationData;
  std::map<std::string, IsolatedFile> IsolatedFiles;
};

}  // namespace agent

// The specialisations stand outside namespace agent because a jsonx template cannot be specialised
// from inside it, and after the structs because &T::ID needs the complete type.
template <>
struct jsonx::Fields<agent::PAGPreference> {
  using T = agent::PAGPreference;
  // The string is the JSON key and the pointer the member behind it. A member added to a struct
  // but not to its list here would be missing from the stored text.
  static constexpr auto fields =
      std::make_tuple(Field("ID", &T::ID, OmitEmpty), Field("Type", &T::Type, OmitEmpty));
};

template <>
struct jsonx::Fields<agent::UserInfo> {
  using T = agent::UserInfo;
  // Without OmitEmpty on PAGPreference, a user with nothing set is written as
  // {"PAGPreference":{}}.
  static constexpr auto fields = std::make_tuple(Field("UserID", &T::UserID, OmitEmpty),
                                                 Field("PAGPreference", &T::PAGPreference));
};

template <>
struct jsonx::Fields<agent::CertData> {
  using T = agent::CertData;
  static constexpr auto fields =
      std::make_tuple(Field("MTLSServerAddress", &T::MTLSServerAddress, OmitEmpty),
                      Field("Key", &T::Key, OmitEmpty), Field("Cert", &T::Cert, OmitEmpty),
                      Field("OrvantaAgentCtlTrustChain", &T::OrvantaAgentCtlTrustChain, OmitEmpty),
                      Field("OrvantaServerTrustChain", &T::OrvantaServerTrustChain, OmitEmpty));
};

template <>
struct jsonx::Fields<agent::Config> {
  using T = agent::Config;
  static constexpr auto fields =
      std::make_tuple(Field("UserIdentificationMethod", &T::UserIdentificationMethod, OmitEmpty),
                      Field("DeactivationConfig", &T::DeactivationConfig, OmitEmpty));
};

template <>
struct jsonx::Fields<agent::IsolationData> {
  using T = agent::IsolationData;
  static constexpr auto fields = std::make_tuple(
      Field("Version", &T::Version, OmitEmpty), Field("BlockSecConn", &T::BlockSecConn, OmitEmpty),
      Field("Isolate", &T::Isolate, OmitEmpty),
      Field("BlockedSubnets", &T::BlockedSubnets, OmitEmpty),
      Field("AllowedSubnets", &T::AllowedSubnets, OmitEmpty));
};

template <>
struct jsonx::Fields<agent::IsolatedFile> {
  using T = agent::IsolatedFile;
  static constexpr auto fields = std::make_tuple(Field("Filename", &T::Filename, OmitEmpty));
};

template <>
struct jsonx::Fields<agent::Data> {
  using T = agent::Data;
  // Keys are written in this order, not sorted. CertData, Config and IsolationData have no
  // OmitEmpty, so they are present even in the empty record; giving them the flag or moving a line
  // changes the stored text.
  static constexpr auto fields = std::make_tuple(
      Field("ActToken", &T::ActToken, OmitEmpty),
      Field("ActNotVerified", &T::ActNotVerified, OmitEmpty),
      Field("DeviceUID", &T::DeviceUID, OmitEmpty), Field("DeviceName", &T::DeviceName, OmitEmpty),
      Field("EnterpriseName", &T::EnterpriseName, OmitEmpty),
      Field("EnterpriseDisplayName", &T::EnterpriseDisplayName, OmitEmpty),
      Field("UserID", &T::UserID, OmitEmpty), Field("UserInfo", &T::UserInfo, OmitEmpty),
      Field("AgentCtlDomainPrefix", &T::AgentCtlDomainPrefix, OmitEmpty),
      Field("CertData", &T::CertData),
      Field("TrustChainCertData", &T::TrustChainCertData, OmitEmpty),
      Field("DPMViolation", &T::DPMViolation, OmitEmpty), Field("Config", &T::Config),
      Field("AgentAuditData", &T::AgentAuditData, OmitEmpty),
      Field("IsolationData", &T::IsolationData),
      Field("IsolatedFiles", &T::IsolatedFiles, OmitEmpty));
};
