// Enrolment by QR code: the QR request (UI type 13) and the activation request (UI type 2).

#include "pkg/common/controller_error.h"
#include "pkg/log/log.h"
#include "pkg/zeltagent/errors.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

namespace oac = orvantaagentcontroller;

ui::KaltoEvent Manager::Impl::processUIGetActivationQR(const rt::Context& ctx,
                                                       const ui::KaltoRequest& req) {
  const std::string label = rt::Sprintf(text::kGetActivationQRLabel, common::MsgLabel(ctx));
  logging::Infof(text::kReceived, label);
  if (req.ActivationQRInfoReq.RegenerateQRCode) qr.regenerateQRCode();
  // A fresh code is returned whether or not the old one had expired.
  ui::Response resp;
  resp.ActivationQRInfo.Code = qr.getQRInfo().code;
  return uiEvent(ui::EventTypeActivationQR, std::move(resp), ctx);
}

rt::Error Manager::Impl::processActivationReq(const rt::Context& reqCtx, const std::string& code,
                                              const std::string& serviceID) {
  // Serialises enrolment with deactivation, the controller call and the hand-off included.
  std::lock_guard lk(mu);
  const std::string label = rt::Sprintf(text::kActReqLabel, common::MsgLabel(reqCtx), opts.serial);
  const rt::Context ctx = withLabel(reqCtx, label);
  logging::Infof(text::kActivationReceived, label, serviceID);

  auto refuse = [&label](const rt::Error& err, bool info = false) {
    if (info) {
      logging::Infof(text::kLabelAndText, label, err);
    } else {
      logging::Errorf(text::kLabelAndText, label, err);
    }
    return err;
  };

  if (isActivated(ctx)) return refuse(errDeviceAlreadyActivated());
  if (code.empty()) return refuse(errActivationCodeMissing());

  const std::string prefix =
      getServerDomainPrefix(label, opts.serviceIDs, serviceID, opts.serverCodeFile);
  if (!prefix.empty()) {
    // Applied before the controller call and kept whatever follows.
    if (opts.onAgentCtlDomainPrefixFound) opts.onAgentCtlDomainPrefixFound(prefix);
    logging::Infof(text::kUsingDomainPrefix, label, prefix);
  }

  const qrManager::Info current = qr.getQRInfo();
  if (current.expired) return refuse(errActivationCodeExpired(), true);
  if (code != current.code) return refuse(errIncorrectActivationCode());

  // The random text itself proves possession; the code carried only its digest.
  auto info = opts.activator->ActivateWithQR(ctx, opts.serial, current.hash);
  if (!info) {
    logging::Errorf(text::kActivationFailure, label, info.error());
    return info.error();
  }

  const oac::ActivationStatus& status = info->Status;
  if (status == oac::kActivationSuccess) {
    if (rt::Error err = storeActivationInfo(ctx, *info, prefix)) {
      logging::Errorf(text::kStoreActivationInfoError, label, err);
      return errInternalError();
    }
    const Data d = getData(ctx);
    logging::Infof(text::kActivationSuccessful, label, d.UserName, d.UserID, d.DeviceUID,
                   d.DeviceName, d.EnterpriseName, d.EnterpriseDisplayName);
    // Safe with the lock held: while the observer could wait for it (in a local deactivation),
    // the record is still activated and every enrolment is refused above.
    announceState(rt::Context::Background(), deviceStateActivated);
    return {};
  }
  if (status == oac::kActivationHashNotFound) return refuse(errActivationQRScanPending(), true);
  if (status == oac::kActivationDuplicateName) return refuse(errDuplicateDeviceName());
  if (status == oac::kActivationAssetOSMismatch) return refuse(errAssetOSMismatch());
  if (status == oac::kActivationAssetBlacklisted) return refuse(errAssetBlacklisted());
  if (status == oac::kActivationMaxEntDeviceLimit) return refuse(errMaxDevicesReached());
  logging::Errorf(text::kLabelAndText, label, status);
  return errInternalError();
}

std::optional<ui::KaltoEvent> Manager::Impl::processUIActivationReq(const rt::Context& ctx,
                                                                    const ui::KaltoRequest& req) {
  const ui::QRActivationReq& qrReq = req.ActivationReq.QRActivationReq;
  rt::Error err = processActivationReq(ctx, qrReq.Code, qrReq.SvcID);
  if (!err) return std::nullopt;
  ui::Response resp;
  resp.Type = isUIActivationErr(err).first;  // 8 when not recognised
  return uiEvent(ui::EventTypeActivation, std::move(resp), ctx);
}

}  // namespace zeltagent
