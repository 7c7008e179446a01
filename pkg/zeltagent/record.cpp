// The device record: the one read and the writers, each a whole read-modify-write under the
// record lock.

#include "pkg/log/log.h"
#include "pkg/rt/process.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

// Hands out the stored record, or ends the process when it can't be loaded. It takes no lock
// itself: updateRecord calls it with dataStoreMu held, while plain readers such as processUpdate
// call it without.
Data Manager::Impl::getData(const rt::Context& ctx) {
  auto data = opts.dataStore->GetZeltAgentData(ctx);
  if (data) return std::move(*data);
  auto endProcess = [this](int code) {
    if (opts.exitProcess) {
      opts.exitProcess(code);
    } else {
      rt::Exit(code);
    }
  };
  const rt::Error& err = data.error();
  // With no isUnreadableRecord hook set, this branch is skipped and any load error counts as a
  // broken record, which is deleted below.
  if (opts.isUnreadableRecord && !opts.isUnreadableRecord(err)) {
    // A passing failure of the file system says nothing about the record: keep it for the next
    // start rather than forget the enrolment.
    logging::Errorf(text::kAgentDataReadError, err);
    endProcess(1);
    return Data{};
  }
  logging::Errorf(text::kAgentDataLoadError, err);
  // The broken record goes before the exit, so the next start doesn't fail on it again. A failed
  // delete is just logged, and the process ends all the same.
  if (rt::Error derr = opts.dataStore->DeleteZeltAgentData(ctx)) {
    logging::Errorf(text::kAgentDataDeleteError, derr);
  }
  endProcess(1);
  return Data{};  // reached only when a test's exit hook returns
}

// Loads the whole record, lets the change edit it in memory and writes it back, all under one
// lock, so that two writers can't overwrite each other's fields. The change runs with the lock
// held, so keep it to plain field assignments.
rt::Error Manager::Impl::updateRecord(const rt::Context& ctx,
                                      const std::function<void(Data&)>& change) {
  std::lock_guard lk(dataStoreMu);
  Data d = getData(ctx);
  change(d);
  if (rt::Error err = opts.dataStore->SetZeltAgentData(ctx, std::move(d))) {
    return rt::Errorf(text::kSetAgentData, err);
  }
  return {};
}

rt::Error Manager::Impl::updateAToken(const rt::Context& ctx, const std::string& token) {
  return updateRecord(ctx, [&](Data& d) { d.ActToken = token; });
}

rt::Error Manager::Impl::updateEnterpriseInfo(const rt::Context& ctx, const std::string& name,
                                              const std::string& displayName) {
  return updateRecord(ctx, [&](Data& d) {
    d.EnterpriseName = name;
    d.EnterpriseDisplayName = displayName;
  });
}

rt::Error Manager::Impl::updateDeviceInfo(const rt::Context& ctx, const std::string& deviceName) {
  return updateRecord(ctx, [&](Data& d) { d.DeviceName = deviceName; });
}

// ID and type are replaced together; two empty strings clear the preference, as processUpdate does
// when the controller forbids gateway selection.
rt::Error Manager::Impl::updateUserPAGPreference(const rt::Context& ctx, const std::string& id,
                                                 const std::string& type) {
  return updateRecord(ctx, [&](Data& d) {
    d.PAGPreference.ID = id;
    d.PAGPreference.Type = type;
  });
}

rt::Error Manager::Impl::storeActivationInfo(const rt::Context& ctx,
                                             const agentctl::ActivationInfo& info,
                                             const std::string& domainPrefix) {
  // CertData and PAGPreference are not touched here and keep what the record already held.
  return updateRecord(ctx, [&](Data& d) {
    d.ActToken = info.AToken;
    d.DeviceUID = info.DeviceUID;
    d.DeviceName = info.DeviceName;
    d.EnterpriseName = info.EnterpriseName;
    d.EnterpriseDisplayName = info.EnterpriseDisplayName;
    d.UserID = info.UserID;
    d.UserName = info.UserName;
    d.AgentCtlDomainPrefix = domainPrefix;
  });
}

rt::Error Manager::Impl::storeCerts(const rt::Context& ctx, const std::string& keyPEM,
                                    const agentctl::CertsInfo& certs) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  return updateRecord(ctx, [&](Data& d) {
    // An empty token means the reply brought none, so the stored one stays in force.
    if (!certs.AToken.empty()) d.ActToken = certs.AToken;
    d.CertData.Key = bytes(keyPEM);
    d.CertData.Cert = bytes(certs.Certificate);
    d.CertData.OrvantaAgentCtlTrustChain = bytes(certs.OrvantaAgentCtlTrustChain);
    d.CertData.MTLSServerAddress = certs.MTLSServerAddress;
  });
}

// Builds a new MessageCtx instead of changing the current one, which other holders of the context
// may share. EndID is carried over, or is 0 without a current one.
rt::Context withLabel(const rt::Context& ctx, const std::string& label) {
  auto current = common::GetMsgCtx(ctx);
  auto m = std::make_shared<common::MessageCtx>();
  m->EndID = current ? current->EndID : 0;
  m->MsgLabel = label;
  return common::WithMsgCtx(ctx, std::move(m));
}

}  // namespace zeltagent
