// The activation QR holder and the choice of the controller domain prefix at enrolment.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/common/utils/helpers.h"
#include "pkg/log/log.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"
#include "tunnel/common/hex.h"

namespace zeltagent {

namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return tunnel::common::Hex({md, len});
}

std::string opensslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- QR holder ----

rt::Result<std::string> generateQRHash() {
  // The proof of possession: it must come from the secure source, never from the time-seeded
  // generator behind request numbers.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return rt::Errorf(text::kRandomSource, opensslError());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string h = tunnel::common::Hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string generateQRCode(const std::string& hash, const std::string& userAgent) {
  return jsonx::Encode(qrInfo{sha256Hex(hash), utils::QueryEscape(userAgent)});
}

qrManager::qrManager(std::function<std::string(const rt::Context&)> uaGetter, rt::Duration ttl,
                     rt::Clock& clock)
    : uaGetter_(std::move(uaGetter)), ttl_(ttl), clock_(clock) {}

void qrManager::regenerateQRCodeUnsafe() {
  auto hash = generateQRHash();
  if (!hash) {
    // Without the secure source there is no code to hand out: leave none, so that the next use
    // tries again and an activation with an old code is refused as expired.
    logging::Errorf(text::kQRCodeError, hash.error());
    hash_.clear();
    code_.clear();
    validity_ = rt::SysTime{};
    return;
  }
  hash_ = std::move(*hash);
  code_ = generateQRCode(hash_, uaGetter_ ? uaGetter_(rt::Context::Background()) : "");
  validity_ = clock_.Now() + ttl_;
}

void qrManager::regenerateQRCode() {
  std::lock_guard lk(mu_);
  regenerateQRCodeUnsafe();
}

qrManager::Info qrManager::getQRInfo() {
  std::lock_guard lk(mu_);
  bool expired = false;
  if (clock_.Now() > validity_) {
    regenerateQRCodeUnsafe();
    expired = true;
  }
  return Info{code_, hash_, expired};
}

// ---- Domain prefix ----

bool isHostNameText(std::string_view s) {
  if (s.empty()) return false;
  char prev = '.';  // no label may be empty: no leading, trailing or doubled dot
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return prev != '.';
}

std::string deriveServerDomainPrefixFromServiceID(const ServiceIDTable& table,
                                                  std::string_view serviceID) {
  if (serviceID.size() < 2) return "";
  if (serviceID.size() == 4) {
    for (const auto& [id, prefix] : table.exact) {
      if (serviceID == id) return prefix;
    }
  }
  const std::string_view two = serviceID.substr(0, 2);
  for (const auto& [id, prefix] : table.prefixes) {
    if (two == id) return prefix;
  }
  std::string out = table.fallback;
  for (char c : two) {
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

rt::Result<std::string> getServerDomainPrefixFromFile(const std::string& path) {
  if (path.empty()) return std::string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return rt::Errorf(text::kServerCodeFile, path, rt::OsError("open", path, errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return rt::Errorf(text::kServerCodeFile, path, rt::OsError("read", path, e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return utils::TrimSpace(content);
}

std::string getServerDomainPrefix(const std::string& label, const ServiceIDTable& table,
                                  std::string_view serviceID, const std::string& path) {
  // Only a host-name label may come from outside: anything else could move the controller URL
  // to another host, port or path.
  auto checked = [&label](std::string prefix, const char* source) {
    if (prefix.empty() || isHostNameText(prefix)) return prefix;
    logging::Errorf(text::kDomainPrefixRefused, label, prefix, source);
    return std::string();
  };
  std::string prefix = deriveServerDomainPrefixFromServiceID(table, serviceID);
  if (!prefix.empty()) return checked(std::move(prefix), "service ID");
  auto fromFile = getServerDomainPrefixFromFile(path);
  if (!fromFile) {
    logging::Errorf(text::kServerDomainPrefixFileError, label, fromFile.error());
    return "";
  }
  return checked(std::move(*fromFile), "server code file");
}

}  // namespace zeltagent
