/*
 * Builds a multipart/form-data request body in a single string. BeginPart opens a part with the
 * boundary line and its headers, then WriteField or WriteFileFrom appends the content. Close adds
 * the final boundary and moves the body out, so it must be the last write.
 */
#include "pkg/clients/http/agentctl/multipart.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>

#include "tunnel/common/hex.h"

namespace agentctl {

MultipartWriter::MultipartWriter() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The boundary needs to be unlikely in the content, not secret: fall back to the clock.
    uint64_t seed = static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(this);
    for (auto& b : raw) b = static_cast<unsigned char>(seed = seed * 6364136223846793005ULL + 1);
  }
  // Thirty bytes make 60 hex digits, within the 70 characters a boundary may have, and they need
  // no quoting in the Content-Type.
  boundary_ = tunnel::common::Hex(raw);
}

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      out += c == '\r' ? "%0D" : "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

void MultipartWriter::BeginPart(const std::string& headers) {
  // The line break before a boundary belongs to the boundary, not to the preceding content; the
  // first part has nothing to end.
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_ + "\r\n" + headers + "\r\n";
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  BeginPart("Content-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n");
  body_.append(value);
}

rt::Error MultipartWriter::WriteFileFrom(std::string_view field, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Errorf("open diagfile: %w", rt::OsError("open", path, errno));
  // The whole file is read before BeginPart, so a failed read leaves body_ as it was.
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      int e = errno;
      close(fd);
      return rt::Errorf("copy diagfile: %w", rt::OsError("read", path, e));
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  close(fd);
  BeginPart("Content-Disposition: form-data; name=\"" + EscapeQuotes(field) + "\"; filename=\"" +
            EscapeQuotes(path) + "\"\r\nContent-Type: application/octet-stream\r\n");
  body_ += content;
  return {};
}

std::string MultipartWriter::Close() {
  body_ += (body_.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n";
  return std::move(body_);
}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

}  // namespace agentctl
