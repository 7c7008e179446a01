// Deactivation from the UI (type 4) and the CLI (type 5), and the controller-error check that
// deactivates locally when the controller no longer knows the device.

#include "pkg/common/controller_error.h"
#include "pkg/log/log.h"
#include "pkg/zeltagent/errors.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

namespace oac = orvantaagentcontroller;

rt::Error Manager::Impl::processDeactivationReq(const rt::Context& ctx,
                                                const std::string& password) {
  std::unique_lock lk(mu);
  const std::string label = rt::Sprintf(text::kDeactReqLabel, common::MsgLabel(ctx), opts.serial);
  logging::Infof(text::kDeactivationReceived, label);
  auto refuse = [&label](const rt::Error& err) {
    logging::Errorf(text::kLabelAndText, label, err);
    return err;
  };

  if (!isActivated(ctx)) return refuse(errDeviceNotActivated());
  const std::string policy = cfg.getDeactivationConfig();
  if (policy == "Block") return refuse(errDeactivationNotAllowed());
  if (policy == "AllowWithPassword" && password.empty()) {
    return refuse(errDeactivationPasswordRequired());
  }

  rt::Error err = opts.activator->Deactivate(ctx, password);
  const common::ControllerError* ce = common::AsControllerError(err);
  if (!err || (ce != nullptr && ce->Code == oac::kErrInvalidActivation)) {
    // The observer's local deactivation takes the lock: release it before the hand-off.
    lk.unlock();
    announceState(rt::Context::Background(), deviceStateDeactivated);
    return {};
  }
  logging::Errorf(text::kDeactivationFailure, label, err);
  return err;
}

std::optional<ui::KaltoEvent> Manager::Impl::processUIDeactivationReq(const rt::Context& ctx,
                                                                      const ui::KaltoRequest& req) {
  rt::Error err = processDeactivationReq(ctx, req.DeactivationReq.Password);
  if (!err) return std::nullopt;
  ui::Response resp;
  resp.Type = isUIDeactivationErr(err).first;  // 16 when not recognised
  return uiEvent(ui::EventTypeDeactivation, std::move(resp), ctx);
}

rt::Result<std::optional<message::Response>> Manager::Impl::processCLIDeactivationReq(
    const rt::Context& ctx, const message::Request& req) {
  if (!req.DeactivationRequest) return rt::NewError(text::kMissingDeactivationRequest);
  rt::Error err = processDeactivationReq(ctx, req.DeactivationRequest->Password);
  message::Response resp;
  resp.Type = message::TypeDeactivationResponse;
  auto label = common::GetMsgCtx(ctx);
  resp.EndID = label ? label->EndID : req.EndID;
  resp.DeactivationResponse =
      message::DeactivationResponse{toCLIDeactivationErrString(err), cliErrCode(err)};
  return std::optional<message::Response>(std::move(resp));
}

void Manager::Impl::checkAndHandleControllerError(const rt::Context& ctx, const rt::Error& err) {
  const common::ControllerError* ce = common::AsControllerError(err);
  if (ce == nullptr) return;
  const std::string label = common::MsgLabel(ctx);
  logging::Infof(text::kControllerError, label, ce->Error());
  if (ce->Code != oac::kErrInvalidActivation) return;
  logging::Infof(text::kDeactivatingDevice, label);
  // Given up when `ctx` ends first: the device is then leaving the activated state already, and
  // the observer may be waiting for the very task that makes this check.
  announceState(ctx, deviceStateDeactivated);
}

}  // namespace zeltagent
