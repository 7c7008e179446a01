// The agent's outcomes of enrolment and deactivation that a user can act on: fixed error values
// with Title Case texts, recognised by identity (never by text), and their codes in the UI and CLI
// protocols.
//
// Thread-safety: the values and the table are made once, on first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <utility>

#include "pkg/common/message/ui/ui.h"
#include "pkg/rt/error.h"

namespace zeltagent {

const rt::Error& errDeviceAlreadyActivated();        // "Device Already Activated"
const rt::Error& errDeviceNotActivated();            // "Device Not Activated"
const rt::Error& errDeactivationNotAllowed();        // "Device Deactivation Is Not Allowed"
const rt::Error& errDeactivationPasswordRequired();  // "Password Required For Device Deactivation"
const rt::Error& errActivationCodeMissing();         // "Activation Code Missing"
const rt::Error& errIncorrectActivationCode();       // "Incorrect Activation Code"
const rt::Error& errActivationCodeExpired();         // "Activation Code Expired"
const rt::Error& errAdminApprovalRequired();         // "Admin Approval Required For Activation"
const rt::Error& errActivationDenied();              // "Activation Denied"
const rt::Error& errDuplicateDeviceName();           // "Duplicate Device Name"
const rt::Error& errAssetBlacklisted();              // "Asset Blacklisted"
const rt::Error& errAssetOSMismatch();               // "Asset OS Mismatch"
const rt::Error& errMaxDevicesReached();  // "Maximum Number Of Devices Reached For Your Account"
const rt::Error& errActivationQRScanPending();  // "Activation QR Scan Pending"
const rt::Error& errInternalError();            // "Internal Error"

// The CLI code of the error value itself (not of what it wraps): 1, 2, 3, 4, 5 or 10; any other
// error gives 5 (internal error), no error 0.
int64_t cliErrCode(const rt::Error& err);

// The UI status of an enrolment failure, matched through wrapping; false when not recognised.
std::pair<ui::ResponseType, bool> isUIActivationErr(const rt::Error& err);
// The UI status of a deactivation failure, matched through wrapping; false when not recognised.
std::pair<ui::ResponseType, bool> isUIDeactivationErr(const rt::Error& err);
// The CLI text of a deactivation failure: the error's own text when it is or wraps one of the
// deactivation values, "Internal Error" or a controller error; else "Internal Error".
std::string toCLIDeactivationErrString(const rt::Error& err);

}  // namespace zeltagent
