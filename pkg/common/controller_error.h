// The controller's error reply as an error value. It keeps its identity through wrapping: find it
// with AsControllerError (or rt::As<common::ControllerError>) and read its code.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/rt/error.h"

namespace common {

struct ControllerError {
  int32_t Code = 0;
  std::string Desc;

  // "Error Code:[%d]", then " Desc:[%s]" when there is a description.
  std::string Error() const;
};

// An error whose text is the controller error's text and whose payload is the record.
rt::Error NewControllerError(int32_t code, std::string desc);
// The controller error that `err` is or wraps, or nullptr.
const ControllerError* AsControllerError(const rt::Error& err);

}  // namespace common
