// The tunnel's two-operation logger over a logging::Logger: the service hands the tunnel one of
// these on its "tunnel.log" logger, so the tunnel never sees this package.
//
// Thread-safety: as Logger; calls from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/log/log.h"
#include "tunnel/common/logger.h"

namespace logging {

class TunnelLogger final : public tunnel::common::Logger {
 public:
  // `logger` must not be null; it is shared, so it lives as long as this adapter.
  explicit TunnelLogger(std::shared_ptr<logging::Logger> logger);

  void Info(std::string_view msg) override;
  void Error(std::string_view msg) override;

 private:
  std::shared_ptr<logging::Logger> logger_;
};

}  // namespace logging
