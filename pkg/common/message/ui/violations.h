// Compliance-violation records of the UI protocol ("violation_list" of a response). The agent
// never fills them; they exist so that both ends agree on the keys. Every member is left out
// when empty.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/jsonx/jsonx.h"

namespace ui {

using Protocol = std::string;   // a text kind
using Condition = std::string;  // a text kind

// One shape serves the entries of all categories, so each entry type below holds a list of these
// instead of a type of its own. Nothing ties a member to a category, and a producer sets only the
// ones that apply.
struct Attribute {
  std::string Vendor;
  std::string Version;
  std::string Command;
  // The type is written with ui:: because the member has the same name as the alias; unqualified,
  // the name would change its meaning inside the struct and compilers may reject it. The same
  // holds for Condition below and for the members of ViolationList.
  ui::Protocol Protocol;
  std::string Key;
  std::string Value;
  std::string BuildNumber;
  std::string Signature;
  ui::Condition Condition;
};

// An entry identified by its name.
struct NamedEntry {
  // The aliases after this struct are all this one type, not separate ones, so a change here
  // reaches programs, processes, network interfaces, VPN, antivirus and autorun entries together,
  // and overloads cannot tell them apart.
  std::string Name;
  std::vector<Attribute> Attributes;
};
using ProgramData = NamedEntry;
using ProcessData = NamedEntry;
using NwIntfData = NamedEntry;
using VPNData = NamedEntry;
using WinAntivirusData = NamedEntry;
using WinAutoRunData = NamedEntry;

// An entry identified by its path.
struct PathEntry {
  // As with NamedEntry, the aliases below share this type: files, registry, firewall and SMB
  // entries change together.
  std::string Path;
  std::vector<Attribute> Attributes;
};
using FileData = PathEntry;
using RegistryData = PathEntry;
using WindowsFwData = PathEntry;
using SMBSharedData = PathEntry;

struct PortData {
  // The initialiser gives a default-built entry a definite value. The type is wider than a port
  // number and nothing here checks the range, so a reader of the value has to do so.
  std::int64_t Port = 0;
  std::vector<Attribute> Attributes;
};

struct OsInfoData {
  std::string Release;
  std::string OSName;
  std::vector<Attribute> Attributes;
};

struct HwInfoData {
  std::uint32_t Cores = 0;
  std::uint32_t AvailableRAM = 0;
  std::vector<Attribute> Attributes;
};

struct CertData {
  std::string Name;
  std::string Content;
  std::string Path;
  std::string CN;
  std::vector<std::string> SAN;
  std::string Expiry;
  // Maps a string key to a fingerprint text. The map holds one value for each key and iterates in
  // key order, whatever order the entries were added in.
  std::map<std::string, std::string> Fingerprints;
  std::vector<Attribute> Attributes;
};

// The category elements: a condition and the entries that violate it.
struct Program {
  // Every category struct has to call this member Condition, because CategoryFields takes
  // &T::Condition by name. The entry list may have any name, as it is passed in as a member
  // pointer.
  std::string Condition;
  std::vector<ProgramData> Programs;
};
struct Process {
  std::string Condition;
  std::vector<ProcessData> Processes;
};
struct Port {
  std::string Condition;
  std::vector<PortData> Ports;
};
struct NwIntf {
  std::string Condition;
  std::vector<NwIntfData> NwIntfs;
};
struct OsInfo {
  std::string Condition;
  // The member has the name of its own struct. C++ permits that only while the struct declares no
  // constructor, so adding one here, or to HwInfo below, stops the code from compiling.
  std::vector<OsInfoData> OsInfo;
};
struct HwInfo {
  std::string Condition;
  std::vector<HwInfoData> HwInfo;
};
struct Registry {
  std::string Condition;
  std::vector<RegistryData> Registries;
};
struct WinFirewall {
  std::string Condition;
  std::vector<WindowsFwData> FirewallData;
};
// Shared by the client, trust and managed certificate lists of ViolationList. The record itself
// does not say which kind it is; only the list that holds it does.
struct Certificate {
  std::string Condition;
  std::vector<ui::CertData> CertData;
};
struct VPN {
  std::string Condition;
  std::vector<ui::VPNData> VPNData;
};
struct Antivirus {
  std::string Condition;
  std::vector<WinAntivirusData> AntivirusData;
};
struct Filepath {
  std::string Condition;
  std::vector<FileData> Files;
};
struct Autorun {
  std::string Condition;
  std::vector<WinAutoRunData> AutorunData;
};
struct SMBShared {
  std::string Condition;
  std::vector<SMBSharedData> SMBShareData;
};

// Each category is a list because every element carries a single condition: two broken conditions
// on processes make two Process elements, each with its own offending entries. A new category
// needs a struct, a Fields specialisation, a member here and a row in the table of this struct.
struct ViolationList {
  std::vector<ui::Program> Program;
  std::vector<ui::Process> Process;
  std::vector<ui::Port> Port;
  std::vector<ui::NwIntf> NwIntf;
  std::vector<ui::OsInfo> OsInfo;
  std::vector<ui::HwInfo> HwInfo;
  std::vector<ui::Registry> Registry;
  std::vector<WinFirewall> Firewall;
  std::vector<Certificate> ClientCert;
  std::vector<Certificate> TrustCert;
  std::vector<Certificate> ManagedCert;
  std::vector<ui::VPN> VPN;
  std::vector<ui::Antivirus> Antivirus;
  std::vector<ui::Filepath> Filepath;
  std::vector<ui::Autorun> Autorun;
  std::vector<ui::SMBShared> SMBShared;
};

namespace detail {
// A category element's table: "condition" and its entry list under `key`.
template <typename T, typename E>
constexpr auto CategoryFields(std::string_view key, std::vector<E> T::*entries) {
  // Both types are deduced from the member pointer: &ui::Program::Programs gives ui::Program and
  // ui::ProgramData, and with the key "programs" the table holds "condition" and "programs". The
  // function is constexpr so that the tables can be compile-time constants, and the keys passed in
  // are string literals, which live as long as those tables.
  return std::make_tuple(jsonx::Field("condition", &T::Condition, jsonx::OmitEmpty),
                         jsonx::Field(key, entries, jsonx::OmitEmpty));
}
}  // namespace detail

}  // namespace ui

namespace jsonx {

// The specialisations have to be visible before code first uses Fields for these types, which is
// why they stand in the same header. The strings are the protocol: a C++ member can be renamed
// freely, but a changed key no longer matches the other end.
template <>
struct Fields<ui::Attribute> {
  using T = ui::Attribute;
  static constexpr auto fields = std::make_tuple(
      Field("vendor", &T::Vendor, OmitEmpty), Field("version", &T::Version, OmitEmpty),
      Field("command", &T::Command, OmitEmpty), Field("protocol", &T::Protocol, OmitEmpty),
      Field("key", &T::Key, OmitEmpty), Field("value", &T::Value, OmitEmpty),
      Field("build_number", &T::BuildNumber, OmitEmpty),
      Field("signature", &T::Signature, OmitEmpty), Field("condition", &T::Condition, OmitEmpty));
};

// Covers every alias of NamedEntry. A further specialisation for, say, ui::VPNData would define
// the same one twice and fail to compile.
template <>
struct Fields<ui::NamedEntry> {
  using T = ui::NamedEntry;
  static constexpr auto fields = std::make_tuple(Field("name", &T::Name, OmitEmpty),
                                                 Field("attributes", &T::Attributes, OmitEmpty));
};

template <>
struct Fields<ui::PathEntry> {
  using T = ui::PathEntry;
  static constexpr auto fields = std::make_tuple(Field("path", &T::Path, OmitEmpty),
                                                 Field("attributes", &T::Attributes, OmitEmpty));
};

template <>
struct Fields<ui::PortData> {
  using T = ui::PortData;
  static constexpr auto fields = std::make_tuple(Field("port", &T::Port, OmitEmpty),
                                                 Field("attributes", &T::Attributes, OmitEmpty));
};

template <>
struct Fields<ui::OsInfoData> {
  using T = ui::OsInfoData;
  // OSName travels under "name", not under a key built from the member's name.
  static constexpr auto fields = std::make_tuple(Field("release", &T::Release, OmitEmpty),
                                                 Field("name", &T::OSName, OmitEmpty),
                                                 Field("attributes", &T::Attributes, OmitEmpty));
};

template <>
struct Fields<ui::HwInfoData> {
  using T = ui::HwInfoData;
  static constexpr auto fields = std::make_tuple(
      Field("cores", &T::Cores, OmitEmpty), Field("available_ram", &T::AvailableRAM, OmitEmpty),
      Field("attributes", &T::Attributes, OmitEmpty));
};

template <>
struct Fields<ui::CertData> {
  using T = ui::CertData;
  // The map Fingerprints goes under the singular key "fingerprint", and the attributes use the
  // same key as in the other entry types.
  static constexpr auto fields =
      std::make_tuple(Field("name", &T::Name, OmitEmpty), Field("content", &T::Content, OmitEmpty),
                      Field("path", &T::Path, OmitEmpty), Field("cn", &T::CN, OmitEmpty),
                      Field("san", &T::SAN, OmitEmpty), Field("expiry", &T::Expiry, OmitEmpty),
                      Field("fingerprint", &T::Fingerprints, OmitEmpty),
                      Field("attributes", &T::Attributes, OmitEmpty));
};

template <>
struct Fields<ui::Program> {
  static constexpr auto fields = ui::detail::CategoryFields("programs", &ui::Program::Programs);
};
template <>
struct Fields<ui::Process> {
  static constexpr auto fields = ui::detail::CategoryFields("processes", &ui::Process::Processes);
};
template <>
struct Fields<ui::Port> {
  static constexpr auto fields = ui::detail::CategoryFields("ports", &ui::Port::Ports);
};
template <>
struct Fields<ui::NwIntf> {
  static constexpr auto fields = ui::detail::CategoryFields("nwintfs", &ui::NwIntf::NwIntfs);
};
template <>
struct Fields<ui::OsInfo> {
  static constexpr auto fields = ui::detail::CategoryFields("os_info", &ui::OsInfo::OsInfo);
};
template <>
struct Fields<ui::HwInfo> {
  static constexpr auto fields = ui::detail::CategoryFields("hw_info", &ui::HwInfo::HwInfo);
};
template <>
struct Fields<ui::Registry> {
  // The inner key is "registry_info", while the list that holds these elements is "registry" in
  // ViolationList.
  static constexpr auto fields =
      ui::detail::CategoryFields("registry_info", &ui::Registry::Registries);
};
template <>
struct Fields<ui::WinFirewall> {
  static constexpr auto fields =
      ui::detail::CategoryFields("firewall", &ui::WinFirewall::FirewallData);
};
template <>
struct Fields<ui::Certificate> {
  // One table for all three certificate lists, so the entries are under "cert" whether the outer
  // key is "client_cert", "trust_cert" or "managed_cert".
  static constexpr auto fields = ui::detail::CategoryFields("cert", &ui::Certificate::CertData);
};
template <>
struct Fields<ui::VPN> {
  static constexpr auto fields = ui::detail::CategoryFields("vpn", &ui::VPN::VPNData);
};
template <>
struct Fields<ui::Antivirus> {
  static constexpr auto fields =
      ui::detail::CategoryFields("antivirus", &ui::Antivirus::AntivirusData);
};
template <>
struct Fields<ui::Filepath> {
  static constexpr auto fields = ui::detail::CategoryFields("files", &ui::Filepath::Files);
};
template <>
struct Fields<ui::Autorun> {
  // "programs" is also the inner key of ui::Program. The two do not clash, since the outer keys
  // "win_autorun" and "program" keep them apart.
  static constexpr auto fields = ui::detail::CategoryFields("programs", &ui::Autorun::AutorunData);
};
template <>
struct Fields<ui::SMBShared> {
  // The inner key is "smb_shared" and the outer one "smb_share"; the two are easy to mix up.
  static constexpr auto fields =
      ui::detail::CategoryFields("smb_shared", &ui::SMBShared::SMBShareData);
};

template <>
struct Fields<ui::ViolationList> {
  using T = ui::ViolationList;
  // Several keys differ from the member names, such as "win_firewall" for Firewall and
  // "win_antivirus" for Antivirus. Read together with the tables above, the vendor of an attribute
  // on a trusted certificate is found at trust_cert, cert, attributes, vendor, with a list at each
  // of the first three steps.
  static constexpr auto fields = std::make_tuple(
      Field("program", &T::Program, OmitEmpty), Field("process", &T::Process, OmitEmpty),
      Field("port", &T::Port, OmitEmpty), Field("nw_intf", &T::NwIntf, OmitEmpty),
      Field("os_info", &T::OsInfo, OmitEmpty), Field("hw_info", &T::HwInfo, OmitEmpty),
      Field("registry", &T::Registry, OmitEmpty), Field("win_firewall", &T::Firewall, OmitEmpty),
      Field("client_cert", &T::ClientCert, OmitEmpty),
      Field("trust_cert", &T::TrustCert, OmitEmpty),
      Field("managed_cert", &T::ManagedCert, OmitEmpty), Field("vpn", &T::VPN, OmitEmpty),
      Field("win_antivirus", &T::Antivirus, OmitEmpty), Field("filepath", &T::Filepath, OmitEmpty),
      Field("win_autorun", &T::Autorun, OmitEmpty), Field("smb_share", &T::SMBShared, OmitEmpty));
};

}  // namespace jsonx
