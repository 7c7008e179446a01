// A multipart/form-data body (RFC 7578) built in memory, with a random boundary.
//
// Thread-safety: one writer per body.
#pragma once

#include <string>
#include <string_view>

#include "pkg/rt/error.h"

namespace agentctl {

class MultipartWriter {
 public:
  MultipartWriter();

  // A form field: Content-Disposition: form-data; name="<name>".
  void WriteField(std::string_view name, std::string_view value);
  // A file part with Content-Type application/octet-stream and the file's bytes. Errors:
  // "open diagfile: %w", "copy diagfile: %w" (nothing of the part is kept then).
  rt::Error WriteFileFrom(std::string_view field, const std::string& path);

  // Writes the final boundary and returns the body.
  std::string Close();
  // "multipart/form-data; boundary=<boundary>"
  std::string FormDataContentType() const;
  const std::string& Boundary() const { return boundary_; }

 private:
  void BeginPart(const std::string& headers);
  std::string boundary_;
  std::string body_;
};

// Quotes a name for a Content-Disposition parameter: backslash and double quote escaped; a line
// break cannot end the header early.
std::string EscapeQuotes(std::string_view s);

}  // namespace agentctl
