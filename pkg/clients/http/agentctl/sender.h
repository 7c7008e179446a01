// The seam between the controller operations and the HTTPS client: one exchange sends a request
// and sorts the reply into a success record, a controller error record or a redirect, and hands
// back the reply's access token.
//
// Thread-safety: implementations are used by many tasks at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cloudintf/orvanta-agent-controller/codes.h"
#include "pkg/common/jsonx/jsonx.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace agentctl {

// Extra request headers: name to one value. An empty value is sent as an empty header.
using Headers = std::map<std::string, std::string>;

// The result of one exchange.
struct Response {
  // Decodes a success body into the caller's record; empty when the caller has none.
  std::function<rt::Error(std::string_view body)> SuccessResponse;
  // Set when the controller answered with an error status.
  std::optional<orvantaagentcontroller::CustomError> ErrorResponse;
  // The "Location" header of a 302 reply.
  std::string RedirectUrl;
  // The reply's "A-Token" header, "" when absent.
  std::string AToken;
};

// A SuccessResponse that decodes into `record`, which must outlive the exchange. The record is
// changed only when the whole body decodes.
template <typename T>
std::function<rt::Error(std::string_view)> DecodeInto(T& record) {
  return [&record](std::string_view body) -> rt::Error {
    auto decoded = jsonx::Decode<T>(body);
    if (!decoded) return decoded.error();
    record = std::move(*decoded);
    return {};
  };
}

class RequestSendReceiver {
 public:
  virtual ~RequestSendReceiver() = default;
  // Sends a ready-made body (e.g. multipart); the caller's "Content-Type" goes in `extra`.
  virtual rt::Error SendReceiveAgentCtlMultipartRequest(const rt::Context& ctx,
                                                        std::string_view path, std::string body,
                                                        Response& result, const Headers& extra) = 0;
  // Sends `body` as compact JSON.
  virtual rt::Error SendReceiveAgentCtlRequest(const rt::Context& ctx, std::string_view path,
                                               const jsonx::Json& body, Response& result,
                                               const Headers& extra) = 0;
};

}  // namespace agentctl
