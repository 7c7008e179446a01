/*
 * Turns the controller's numeric codes and enumerations into text. Error texts live in one table,
 * which ErrorCodeText searches and ErrorCodeTexts hands out whole; the enumerations go through
 * switches instead. Numbers without a text raise no error: they come back as an empty string, or
 * as "INVALID" for the encryption algorithm. Apart from that constant table there is no shared
 * state, so the functions can be called in any order.
 */
#include "cloudintf/orvanta-agent-controller/codes.h"

#include <fmt/format.h>

namespace orvantaagentcontroller {

const std::map<ErrorCode, std::string>& ErrorCodeTexts() {
  // Built on the first call, which C++ makes thread-safe, and then returned by reference without
  // copying. The codes have gaps, such as 8 to 13, and 3 and 4 share a text, so a text cannot be
  // mapped back to its code.
  static const std::map<ErrorCode, std::string> table = {
      {-1, ""},
      {0, "Unknown error"},
      {1, "Internal Server Error. Please try again"},
      {2, "Invalid request"},
      {3, "Invalid Headers"},
      {4, "Invalid Headers"},
      {5, "Invalid Version"},
      {6, "Invalid Authentication Token"},
      {7, "Invalid Activation"},
      {14, "Deactivation password is required"},
      {15, "Invalid Deactivation Password"},
      {16, "Deactivation is not allowed"},
      {21, "Invalid Activation Code"},
      {22, "Activation Code Expired. Please generate a new one"},
      {23, "Feature not enabled"},
      {25, "Please send the request to the secondary FQDN"},
      {26, "Name provided is already in use, please choose a different name"},
      {41, "No server available"},
      {42, "Restricted tunnel not allowed"},
  };
  return table;
}

// The found flag is the only way to tell -1, which is listed with an empty text, from an unlisted
// code such as 8: both return "".
std::string ErrorCodeText(ErrorCode code, bool* found) {
  const auto& table = ErrorCodeTexts();
  auto it = table.find(code);
  if (found != nullptr) *found = it != table.end();
  return it == table.end() ? "" : it->second;
}

std::string ToString(const CustomError& e) {
  return fmt::format("Code: {} Msg: {}", e.Code, e.Msg);
}

std::string ToString(TunnelEncryptionAlgorithm a) {
  switch (a) {
    // The enumerator has an underscore because NULL is a standard macro; the text does not.
    case TunnelEncryptionAlgorithm::NULL_:
      return "NULL";
    case TunnelEncryptionAlgorithm::NULL_SHA128:
      return "NULL_SHA128";
    case TunnelEncryptionAlgorithm::NULL_SHA256:
      return "NULL_SHA256";
    case TunnelEncryptionAlgorithm::AES_CBC128_SHA256:
      return "AES_CBC128_SHA256";
    case TunnelEncryptionAlgorithm::AES_CBC256_SHA256:
      return "AES_CBC256_SHA256";
    case TunnelEncryptionAlgorithm::AEAD_AES_GCM128:
      return "AEAD_AES_GCM128";
    case TunnelEncryptionAlgorithm::AEAD_AES_GCM256:
      return "AEAD_AES_GCM256";
    // Takes INVALID itself as well as numbers cast from outside the enumeration, such as 9.
    default:
      return "INVALID";
  }
}

std::string ToString(ProcessExecStatus s) {
  switch (s) {
    case ProcessExecStatus::Completed:
      return "completed";
    case ProcessExecStatus::GenericError:
      return "genericError";
    case ProcessExecStatus::Timedout:
      return "timedout";
    case ProcessExecStatus::Shutdown:
      return "shutdown";
  }
  // Reached by values without an enumerator, such as the 0 of a status that was never set. Having
  // no default case lets compilers warn when a new enumerator lacks a text.
  return "";
}

std::string ToString(FileExecuteRespStatus s) {
  switch (s) {
    case FileExecuteRespStatus::Success:
      return "success";
    case FileExecuteRespStatus::GenericError:
      return "genericError";
    case FileExecuteRespStatus::ValidationError:
      return "validationError";
    case FileExecuteRespStatus::FileNotFound:
      return "fileNotFound";
    case FileExecuteRespStatus::Md5Mismatch:
      return "md5Mismatch";
    case FileExecuteRespStatus::CommandNotFound:
      return "commandNotFound";
    case FileExecuteRespStatus::ExecError:
      return "execError";
    case FileExecuteRespStatus::OutUploadError:
      return "outUploadError";
  }
  // As above, a status still at 0 gives the empty text.
  return "";
}

}  // namespace orvantaagentcontroller
