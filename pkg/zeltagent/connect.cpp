// While the device is activated: the client certificate, the connect loop, the feature auditor
// and the feature-update handler.

#include <ctime>

#include "pkg/common/utils/csr.h"
#include "pkg/log/log.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

namespace {

int64_t systemTZOffset(rt::SysTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local.tm_gmtoff;
}

}  // namespace

// ---- Client certificate ----

rt::Error Manager::Impl::getAndStoreCerts(const rt::Context& ctx) {
  const Data d = getData(ctx);
  utils::CSRSubject subject;
  subject.CommonName = d.DeviceUID;
  subject.Country = {"US"};
  subject.Organization = {"Brantivo"};
  subject.OrganizationalUnit = {"corvane"};
  subject.Locality = {"Darnholt"};
  subject.Province = {opts.csrProvince};
  // A new key every time: the key never leaves the device, only the request does.
  auto csr = utils::GenerateCSR(subject);
  if (!csr) return rt::Errorf(text::kGetCerts, rt::Errorf(text::kGenerateCSR, csr.error()));
  auto certs = opts.certsGetter->GetCerts(ctx, csr->CSR);
  if (!certs) return rt::Errorf(text::kGetCerts, rt::Errorf(text::kGetCerts, certs.error()));
  if (rt::Error err = storeCerts(ctx, csr->Key, *certs)) return rt::Errorf(text::kStoreCerts, err);
  return {};
}

rt::Error Manager::Impl::loadCerts(const rt::Context& ctx) {
  if (certsLoadedInMemory) return {};
  const std::string label = common::MsgLabel(ctx);
  if (getData(ctx).CertData.Cert.empty()) {
    logging::Infof(text::kGettingCertificates, label);
    if (rt::Error err = getAndStoreCerts(ctx)) return rt::Errorf(text::kGetAndStoreCerts, err);
    logging::Infof(text::kCertificatesGetSuccessful, label);
  }
  const Data d = getData(ctx);
  if (opts.onCertsFound) {
    if (rt::Error err = opts.onCertsFound(d.CertData)) {
      return rt::Errorf(text::kHandlingOnCertsFound, err);
    }
  }
  certsLoadedInMemory = true;
  return {};
}

// ---- Connect loop ----

bool Manager::Impl::waitFor(const rt::Context& ctx, rt::Duration d) {
  if (d <= rt::Duration::zero()) return !ctx.IsDone();
  rt::Timer timer;
  rt::Chan<rt::SysTime> fired = clock.After(d, &timer);
  bool elapsed = false;
  rt::Select()
      .Done(ctx, [] {})
      .Recv(fired, [&elapsed](std::optional<rt::SysTime>) { elapsed = true; })
      .Wait();
  timer.Stop();
  return elapsed;
}

void Manager::Impl::runConnectLoop(rt::Context ctx, rt::Chan<rt::Empty> done) {
  struct CloseOnExit {
    const rt::Chan<rt::Empty>& ch;
    ~CloseOnExit() { ch.Close(); }
  } closeOnExit{done};
  for (;;) {
    const rt::SysTime start = clock.Now();
    const auto label = common::NewMsgCtx();
    const rt::Context attempt = common::WithMsgCtx(ctx, label);
    if (rt::Error err = connect(attempt)) {
      checkAndHandleControllerError(attempt, err);
      if (ctx.IsDone()) return;
      logging::Errorf(text::kConnectError, label->MsgLabel, err);
    }
    // The next attempt starts a retry period after this one began.
    const rt::Duration left = (start + opts.connectRetryPeriod) - clock.Now();
    if (!waitFor(ctx, left)) return;
  }
}

rt::Error Manager::Impl::connect(const rt::Context& ctx) {
  if (rt::Error err = loadCerts(ctx)) return rt::Errorf(text::kLoadCerts, err);
  rt::Tasks auditor;  // joined before the attempt returns, so the loop's end covers it
  auditor.Go([this, ctx] { startFeatureAuditor(ctx); });
  monitorFeatureUpdate(ctx);
  auditor.Wait();
  return {};
}

// ---- Feature auditor ----

void Manager::Impl::auditOnce(const rt::Context& parent, bool& success, rt::Duration& period) {
  const auto label = common::NewMsgCtx();
  const rt::Context ctx = common::WithMsgCtx(parent, label);
  agentctl::AuditOpts aopts;
  const rt::SysTime now = clock.Now();
  aopts.LocalTimezoneOffset = opts.tzOffset ? opts.tzOffset(now) : systemTZOffset(now);
  auto audit = opts.featureAuditor->Audit(ctx, aopts);
  if (!audit) {
    checkAndHandleControllerError(ctx, audit.error());
    logging::Errorf(text::kFeatureAuditError, label->MsgLabel, audit.error());
    // Quick retries only until the first success of this auditor.
    if (!success) period = opts.auditRetryPeriod;
    return;
  }
  logging::Infof(text::kFeatures, label->MsgLabel, ToString(*audit));
  if (!audit->AToken.empty()) handleATokenUpdate(ctx, label->MsgLabel, audit->AToken);
  auto result = std::make_shared<const FeatureAudit>(std::move(*audit));
  // A result that completes after the activation has ended is dropped, so that it never
  // reaches a later activation.
  rt::Select().Done(parent, [] {}).Send(featureUpdate, std::move(result), [](bool) {}).Wait();
  success = true;
  period = opts.featureAuditDuration;
}

void Manager::Impl::startFeatureAuditor(const rt::Context& ctx) {
  rt::Duration period = opts.featureAuditDuration;
  bool success = false;
  auditOnce(ctx, success, period);
  // The period runs from the end of the previous audit and its hand-over.
  while (waitFor(ctx, period)) auditOnce(ctx, success, period);
}

void Manager::Impl::monitorFeatureUpdate(const rt::Context& ctx) {
  for (;;) {
    std::shared_ptr<const FeatureAudit> audit;
    bool ended = false;
    rt::Select()
        .Done(ctx, [&ended] { ended = true; })
        .Recv(featureUpdate,
              [&audit](std::optional<std::shared_ptr<const FeatureAudit>> a) {
                if (a) audit = *a;
              })
        .Wait();
    if (ended) return;
    if (!audit) continue;
    updateCloudConfig(ctx, *audit);
    if (opts.secConnMonitor) {
      opts.secConnMonitor->UpdateStatusSync(ctx, audit->Features.SecureConnection,
                                            cloudConfigTrigger, audit->SecureConnectionConfig);
    }
    if (!genericInfo.getFeatureAuditSuccess()) {
      genericInfo.setFeatureAuditSuccess();
      sendUpdatesToUI(ctx, ui::UpdateTypeDataAvailable);
    }
  }
}

}  // namespace zeltagent
