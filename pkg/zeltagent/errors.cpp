/*
 * Holds one shared instance of each fixed error and translates errors into the answers of two
 * protocols. A failure from the manager is either one of these instances or a controller error
 * with a numeric code. The UI mappings try the instances first, through wrapping, and then the
 * controller codes. The CLI splits its answer into a code, matched on the instance itself, and a
 * text, matched through wrapping.
 */
#include "pkg/zeltagent/errors.h"

#include <map>
#include <memory>

#include "pkg/common/controller_error.h"
#include "pkg/common/message/message.h"

namespace zeltagent {

// Each accessor owns a function-local static, so the value is built on the first call, with
// initialisation that is thread-safe in C++, and later calls return the same object. Matching by
// identity depends on that: a second NewError with the same text would be a different error.
#define ZELT_AGENT_ERROR(name, text)               \
  const rt::Error& name() {                        \
    static const rt::Error e = rt::NewError(text); \
    return e;                                      \
  }

ZELT_AGENT_ERROR(errDeviceAlreadyActivated, "Device Already Activated")
ZELT_AGENT_ERROR(errDeviceNotActivated, "Device Not Activated")
ZELT_AGENT_ERROR(errDeactivationNotAllowed, "Device Deactivation Is Not Allowed")
ZELT_AGENT_ERROR(errDeactivationPasswordRequired, "Password Required For Device Deactivation")
ZELT_AGENT_ERROR(errActivationCodeMissing, "Activation Code Missing")
ZELT_AGENT_ERROR(errIncorrectActivationCode, "Incorrect Activation Code")
ZELT_AGENT_ERROR(errActivationCodeExpired, "Activation Code Expired")
ZELT_AGENT_ERROR(errAdminApprovalRequired, "Admin Approval Required For Activation")
ZELT_AGENT_ERROR(errActivationDenied, "Activation Denied")
ZELT_AGENT_ERROR(errDuplicateDeviceName, "Duplicate Device Name")
ZELT_AGENT_ERROR(errAssetBlacklisted, "Asset Blacklisted")
ZELT_AGENT_ERROR(errAssetOSMismatch, "Asset OS Mismatch")
ZELT_AGENT_ERROR(errMaxDevicesReached, "Maximum Number Of Devices Reached For Your Account")
ZELT_AGENT_ERROR(errActivationQRScanPending, "Activation QR Scan Pending")
ZELT_AGENT_ERROR(errInternalError, "Internal Error")

#undef ZELT_AGENT_ERROR

namespace {

// False for an error that carries no controller error, so callers can ask without checking the
// kind first.
bool controllerCodeIn(const rt::Error& err, std::initializer_list<int32_t> codes) {
  const common::ControllerError* ce = common::AsControllerError(err);
  if (ce == nullptr) return false;
  for (int32_t c : codes) {
    if (ce->Code == c) return true;
  }
  return false;
}

}  // namespace

int64_t cliErrCode(const rt::Error& err) {
  if (!err) return message::ErrCodeSuccess;
  // Looked up by the value itself: a wrapped value is some other failure.
  const std::pair<const rt::Error*, int64_t> table[] = {
      {&errDeviceNotActivated(), message::ErrCodeNotActivated},
      {&errDeactivationNotAllowed(), message::ErrCodeDeactivationNotAllowed},
      {&errDeactivationPasswordRequired(), message::ErrCodePasswordRequired},
      {&errActivationCodeMissing(), message::ErrCodeActivationCodeMissing},
      {&errInternalError(), message::ErrCodeInternalError},
      {&errDeviceAlreadyActivated(), message::ErrCodeAlreadyActivated},
  };
  // The text plays no part here. An instance without a row, such as errActivationDenied, leaves
  // the loop and gets the internal error code.
  for (const auto& [value, code] : table) {
    if (err.same(*value)) return code;
  }
  return message::ErrCodeInternalError;
}

// Several causes share one status: a missing and an incorrect code both give
// ResponseTypeInvalidActivationCode, as do controller codes 21 and 22. errAdminApprovalRequired
// and errActivationDenied have no case of their own and end as a plain activation failure with
// false.
std::pair<ui::ResponseType, bool> isUIActivationErr(const rt::Error& err) {
  if (rt::Is(err, errActivationQRScanPending())) return {ui::ResponseTypeQRScanPending, true};
  if (rt::Is(err, errDeviceAlreadyActivated())) return {ui::ResponseTypeAlreadyActivated, true};
  if (rt::IsAny(err, {errActivationCodeMissing(), errIncorrectActivationCode()})) {
    return {ui::ResponseTypeInvalidActivationCode, true};
  }
  if (rt::Is(err, errActivationCodeExpired())) return {ui::ResponseTypeActivationCodeExpired, true};
  if (rt::Is(err, errDuplicateDeviceName())) return {ui::ResponseTypeDuplicateDeviceName, true};
  if (rt::Is(err, errMaxDevicesReached())) return {ui::ResponseTypeMaxDevicesReached, true};
  if (rt::IsAny(err, {errAssetBlacklisted(), errAssetOSMismatch()})) {
    return {ui::ResponseTypeActivationNotAllowed, true};
  }
  if (controllerCodeIn(err, {7, 8})) return {ui::ResponseTypeNotActivated, true};
  if (controllerCodeIn(err, {21, 22})) return {ui::ResponseTypeInvalidActivationCode, true};
  return {ui::ResponseTypeActivationFailure, false};
}

// A refusal made locally and the same refusal from the controller give the UI one status:
// errDeactivationPasswordRequired and controller code 14 both ask for the password.
// processUIDeactivationReq sends the first member even when the second is false, so the last line
// must stay a usable status.
std::pair<ui::ResponseType, bool> isUIDeactivationErr(const rt::Error& err) {
  if (rt::Is(err, errDeviceNotActivated())) return {ui::ResponseTypeNotActivated, true};
  if (rt::Is(err, errDeactivationNotAllowed())) {
    return {ui::ResponseTypeDeactivationNotAllowed, true};
  }
  if (rt::Is(err, errDeactivationPasswordRequired())) {
    return {ui::ResponseTypeDeactivationPasswordRequired, true};
  }
  if (controllerCodeIn(err, {14})) return {ui::ResponseTypeDeactivationPasswordRequired, true};
  if (controllerCodeIn(err, {15})) return {ui::ResponseTypeWrongDeactivationPassword, true};
  if (controllerCodeIn(err, {16})) return {ui::ResponseTypeDeactivationNotAllowed, true};
  return {ui::ResponseTypeDeactivationFailure, false};
}

std::string toCLIDeactivationErrString(const rt::Error& err) {
  if (!err) return "";
  if (rt::IsAny(err, {errDeviceNotActivated(), errDeactivationNotAllowed(),
                      errDeactivationPasswordRequired(), errInternalError()}) ||
      common::AsControllerError(err) != nullptr) {
    return err.text();
  }
  // Other failures are hidden behind the generic text; processDeactivationReq has already logged
  // the full error when Deactivate returned it.
  return errInternalError().text();
}

}  // namespace zeltagent
