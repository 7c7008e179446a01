// The controller's error codes, its error reply, and its numeric enumerations with their log texts.
//
// Thread-safety: the tables are built once, before first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/common/jsonx/jsonx.h"

namespace orvantaagentcontroller {

// A controller error code, carried as "ec" in the error reply.
using ErrorCode = int32_t;

inline constexpr ErrorCode kErrInvalidActivation = 7;
inline constexpr ErrorCode kErrRestrictedTunnelNotAllowed = 42;

// The controller's table from code to text (19 entries; -1 has the empty text).
const std::map<ErrorCode, std::string>& ErrorCodeTexts();
// The code's text; "" and false for a code the table does not have.
std::string ErrorCodeText(ErrorCode code, bool* found = nullptr);

// The controller's error reply body.
struct CustomError {
  ErrorCode Code = 0;
  std::string Msg;
};
// "Code: %d Msg: %s"
std::string ToString(const CustomError& e);

// Tunnel encryption algorithm as the controller numbers it.
enum class TunnelEncryptionAlgorithm : int32_t {
  INVALID = 0,
  NULL_ = 1,
  NULL_SHA128 = 2,
  NULL_SHA256 = 3,
  AES_CBC128_SHA256 = 4,
  AES_CBC256_SHA256 = 5,
  AEAD_AES_GCM128 = 6,
  AEAD_AES_GCM256 = 7,
};
// The algorithm's name; "INVALID" for any value outside 1 to 7.
std::string ToString(TunnelEncryptionAlgorithm a);

// Job-result enumerations, written to JSON as their numbers; the texts serve log lines only.
enum class ProcessExecStatus : uint8_t {
  Completed = 1,
  GenericError = 2,
  Timedout = 3,
  Shutdown = 4,
};
// "completed", "genericError", "timedout", "shutdown"; "" for any other value.
std::string ToString(ProcessExecStatus s);

enum class FileExecuteRespStatus : uint8_t {
  Success = 1,
  GenericError = 2,
  ValidationError = 3,
  FileNotFound = 4,
  Md5Mismatch = 5,
  CommandNotFound = 6,
  ExecError = 7,
  OutUploadError = 8,
};
// "success", "genericError", ... "outUploadError"; "" for any other value.
std::string ToString(FileExecuteRespStatus s);

}  // namespace orvantaagentcontroller

template <>
struct jsonx::Fields<orvantaagentcontroller::CustomError> {
  using T = orvantaagentcontroller::CustomError;
  static constexpr auto fields = std::make_tuple(jsonx::Field("ec", &T::Code, jsonx::OmitEmpty),
                                                 jsonx::Field("msg", &T::Msg, jsonx::OmitEmpty));
};
