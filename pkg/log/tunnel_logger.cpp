/*
 * Passes each message unchanged to the shared Logger, under a level fixed by which method the
 * tunnel called.
 */
#include "pkg/log/tunnel_logger.h"

#include <utility>

namespace logging {

TunnelLogger::TunnelLogger(std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {}

void TunnelLogger::Info(std::string_view msg) { logger_->Log(Level::Info, msg); }

void TunnelLogger::Error(std::string_view msg) { logger_->Log(Level::Error, msg); }

}  // namespace logging
