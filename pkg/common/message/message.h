// Records of the CLI protocol between the `kalto` utility and the agent service: one Request
// from the utility, one Response from the agent, each one JSON object on one line over loopback
// TCP. Both programs use the same records; only the deactivation exchange is used (a request of
// type 5 answered by a response of type 6).
//
// JSON form (jsonx): every member is written under its name as declared here, in declaration
// order; an absent part is null. Reading matches keys in any letter case, ignores unknown keys,
// leaves a missing key or null at the empty value (an absent part stays absent), and rejects the
// whole line when a value has the wrong kind or a number does not fit (a Type above 255 or
// negative, an EndID outside 0..4294967295):
//
//   {"Type":5,"EndID":7,"ActivationRequest":null,"DeactivationRequest":{"Password":"pw"},
//    "DiagnosticsRequest":null}
//   {"Type":6,"EndID":7,"ActivationResponse":null,"VerifyActivationResponse":null,
//    "DeactivationResponse":{"Error":"","ErrCode":0},"DiagnosticsResponse":null}
//
// The library depends on pkg/rt and jsonx only, so that the utility can link it.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/common/jsonx/jsonx.h"

namespace message {

// The message kind.
enum Type : std::uint8_t {
  TypeDeactivationRequest = 5,   // Request carrying DeactivationRequest
  TypeDeactivationResponse = 6,  // Response carrying DeactivationResponse
};

// ErrCode values of DeactivationResponse. The Error text that goes with each is the text of the
// agent's error value of the same name ("Device Not Activated" with 1, and so on); 5 also carries
// the text of a controller error.
inline constexpr std::int64_t ErrCodeSuccess = 0;
inline constexpr std::int64_t ErrCodeNotActivated = 1;
inline constexpr std::int64_t ErrCodeDeactivationNotAllowed = 2;
inline constexpr std::int64_t ErrCodePasswordRequired = 3;
inline constexpr std::int64_t ErrCodeActivationCodeMissing = 4;
inline constexpr std::int64_t ErrCodeInternalError = 5;
inline constexpr std::int64_t ErrCodeAlreadyActivated = 10;

// Not used in this system; kept so that a peer's line still decodes.
struct ActivationRequest {
  std::string Code;
  std::string Name;
  std::string UserID;
};

struct DeactivationRequest {
  std::string Password;  // empty when the user gave none
};

// Not used in this system.
struct DiagnosticsRequest {
  bool Export = false;
};

struct Request {
  message::Type Type{};
  std::uint32_t EndID = 0;  // chosen by the sender, copied into the response
  std::optional<message::ActivationRequest> ActivationRequest;
  std::optional<message::DeactivationRequest> DeactivationRequest;  // check before reading
  std::optional<message::DiagnosticsRequest> DiagnosticsRequest;
};

// Not used in this system.
struct ActivationResponse {
  std::string Error;
};

// Not used in this system.
struct VerifyActivationResponse {
  std::string Error;
};

struct DeactivationResponse {
  std::string Error;         // empty on success, and then still written
  std::int64_t ErrCode = 0;  // ErrCode* above
};

// Not used in this system.
struct DiagnosticsResponse {
  std::string ExportedFilePath;
  std::string Error;
};

struct Response {
  message::Type Type{};
  std::uint32_t EndID = 0;  // the EndID of the request this answers
  std::optional<message::ActivationResponse> ActivationResponse;
  std::optional<message::VerifyActivationResponse> VerifyActivationResponse;
  std::optional<message::DeactivationResponse> DeactivationResponse;
  std::optional<message::DiagnosticsResponse> DiagnosticsResponse;
};

}  // namespace message

template <>
struct jsonx::Fields<message::ActivationRequest> {
  using T = message::ActivationRequest;
  static constexpr auto fields = std::make_tuple(Field("Code", &T::Code), Field("Name", &T::Name),
                                                 Field("UserID", &T::UserID));
};

template <>
struct jsonx::Fields<message::DeactivationRequest> {
  using T = message::DeactivationRequest;
  static constexpr auto fields = std::make_tuple(Field("Password", &T::Password));
};

template <>
struct jsonx::Fields<message::DiagnosticsRequest> {
  using T = message::DiagnosticsRequest;
  static constexpr auto fields = std::make_tuple(Field("Export", &T::Export));
};

template <>
struct jsonx::Fields<message::Request> {
  using T = message::Request;
  static constexpr auto fields =
      std::make_tuple(Field("Type", &T::Type), Field("EndID", &T::EndID),
                      Field("ActivationRequest", &T::ActivationRequest),
                      Field("DeactivationRequest", &T::DeactivationRequest),
                      Field("DiagnosticsRequest", &T::DiagnosticsRequest));
};

template <>
struct jsonx::Fields<message::ActivationResponse> {
  using T = message::ActivationResponse;
  static constexpr auto fields = std::make_tuple(Field("Error", &T::Error));
};

template <>
struct jsonx::Fields<message::VerifyActivationResponse> {
  using T = message::VerifyActivationResponse;
  static constexpr auto fields = std::make_tuple(Field("Error", &T::Error));
};

template <>
struct jsonx::Fields<message::DeactivationResponse> {
  using T = message::DeactivationResponse;
  static constexpr auto fields =
      std::make_tuple(Field("Error", &T::Error), Field("ErrCode", &T::ErrCode));
};

template <>
struct jsonx::Fields<message::DiagnosticsResponse> {
  using T = message::DiagnosticsResponse;
  static constexpr auto fields =
      std::make_tuple(Field("ExportedFilePath", &T::ExportedFilePath), Field("Error", &T::Error));
};

template <>
struct jsonx::Fields<message::Response> {
  using T = message::Response;
  static constexpr auto fields =
      std::make_tuple(Field("Type", &T::Type), Field("EndID", &T::EndID),
                      Field("ActivationResponse", &T::ActivationResponse),
                      Field("VerifyActivationResponse", &T::VerifyActivationResponse),
                      Field("DeactivationResponse", &T::DeactivationResponse),
                      Field("DiagnosticsResponse", &T::DiagnosticsResponse));
};
