/*
 * Keeps five kinds of record sealed on disk and served from memory. Each Handler call goes
 * straight to the DataContext of its record type, where a mutex covers both the file and the
 * cached value. A get splits the file into nonce and ciphertext, opens it, decodes the JSON and
 * caches the result; a set runs the same path backwards and touches the cache last. The five
 * contexts borrow one cipher and one Files, so both have to outlive them. Errors that condemn the
 * file itself carry an UnreadableRecord payload, which survives wrapping and is what IsUnreadable
 * looks for.
 */
#include "pkg/store/store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <mutex>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/store/gcm.h"

namespace store {
namespace {

// Marks the errors that say "this file is not a record we can open".
struct UnreadableRecord {};

rt::Error Unreadable(std::string text) {
  return rt::Error::WithPayload(std::move(text), UnreadableRecord{});
}

// Plaintext holds tokens and keys: wipe it when done.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The directory to sync after a rename: "data.dat" gives ".", "/data.dat" gives "/" and
// "/var/lib/data.dat" gives "/var/lib". Without the root case the second would give an empty
// string.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One record type: its file, its cached value and the lock over both.
template <typename T>
class DataContext {
 public:
  DataContext(std::string path, const GCM& gcm, Files& files)
      : filePath_(std::move(path)), gcm_(gcm), files_(files) {}

  // The lock is held through the read, so threads racing on the first get cause one file read, and
  // the copy returned is made under it.
  rt::Result<T> getData() {
    std::lock_guard lock(mu_);
    if (loaded_ || filePath_.empty()) {
      loaded_ = true;
      return data_;
    }
    auto content = files_.ReadFile(filePath_);
    if (!content) {
      // Absence is cached like a record. Other read errors leave loaded_ false, so the next get
      // tries the disk again.
      if (rt::Errno(content.error()) == ENOENT) {
        loaded_ = true;
        return data_;
      }
      return rt::Errorf("file read: %w", content.error());
    }
    std::string_view file = *content;
    // Needed before the split: substr throws when it starts past the end. A file of 12 to 27 bytes
    // passes here and fails in Open, being too short for a tag.
    if (file.size() < GCM::kNonceSize) return Unreadable("invalid file.");
    auto plain = gcm_.Open(file.substr(0, GCM::kNonceSize), file.substr(GCM::kNonceSize));
    if (!plain) {
      // Only a failed authentication says the file is not ours; a cipher library failure (out
      // of memory) is passing and must not get the record discarded.
      if (!rt::Is(plain.error(), ErrAuthFailed())) return rt::Errorf("decrypt: %w", plain.error());
      // Keeps the text but swaps in an error with the payload, so the caller sees the cipher's
      // words and IsUnreadable answers true.
      return rt::Errorf("decrypt: %w", Unreadable(plain.error().text()));
    }
    Wiped json{std::move(*plain)};
    auto record = jsonx::Decode<T>(json.text);
    if (!record) return rt::Errorf("json unmarshal: %w", Unreadable(record.error().text()));
    data_ = std::move(*record);
    loaded_ = true;
    return data_;
  }

  // Every return before the rename succeeds leaves data_ and loaded_ as they were.
  rt::Error setData(T record) {
    std::lock_guard lock(mu_);
    if (filePath_.empty()) {
      data_ = std::move(record);
      loaded_ = true;
      return {};
    }
    Wiped json{jsonx::Encode(record)};
    std::string nonce(GCM::kNonceSize, '\0');
    // GCM breaks down if a nonce repeats under one key, and the key stays the same from run to
    // run, so each write draws a new nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()),
                   static_cast<int>(nonce.size())) != 1) {
      ERR_clear_error();
      return rt::Errorf("random read: %w", rt::NewError("secure random source failed"));
    }
    auto sealed = gcm_.Seal(nonce, json.text);
    if (!sealed) return rt::Errorf("seal: %w", sealed.error());
    // The nonce goes first because getData cuts at byte 12. A JSON of 100 bytes gives 12 + 100 +
    // 16 = 128 bytes.
    const std::string file = nonce + *sealed;

    auto tmp = files_.WriteTemp(filePath_, file);
    if (!tmp) return rt::Errorf("file write: %w", tmp.error());
    // The rename error is the one reported; the result of clearing away the temporary file is
    // dropped.
    if (auto err = files_.Rename(*tmp, filePath_)) {
      files_.Remove(*tmp);
      return rt::Errorf("file write: %w", err);
    }
    // The rename has replaced the record: from here the new record is the file's content. A
    // failed directory sync leaves it only less certain to survive a power cut.
    files_.SyncDir(DirOf(filePath_));
    data_ = std::move(record);
    loaded_ = true;
    return {};
  }

  rt::Error deleteData() {
    std::lock_guard lock(mu_);
    if (!filePath_.empty()) {
      // A removal that fails for another reason returns before the cache is emptied, so file and
      // cache still agree.
      if (auto err = files_.Remove(filePath_); err && rt::Errno(err) != ENOENT) {
        return rt::Errorf("file remove: %w", err);
      }
    }
    // No file is the empty record, whether we removed it or found it gone.
    data_ = T{};
    loaded_ = true;
    return {};
  }

 private:
  // Guards data_ and loaded_; the path and the two references do not change after construction.
  std::mutex mu_;
  const std::string filePath_;
  T data_{};
  bool loaded_ = false;
  const GCM& gcm_;
  Files& files_;
};

}  // namespace

bool IsUnreadable(const rt::Error& err) { return rt::As<UnreadableRecord>(err) != nullptr; }

struct Handler::Impl {
  // Declared ahead of the contexts because members are built in declaration order and destroyed in
  // reverse: the contexts take a reference to *gcmBlockCipher, which must exist first and go last.
  std::unique_ptr<GCM> gcmBlockCipher;
  DataContext<agent::Data> agentDataCtx;
  DataContext<schedule::Data> scheduleDataCtx;
  DataContext<posture::Data> postureDataCtx;
  DataContext<zeltagent::Data> zeltAgentDataCtx;
  DataContext<sysmon::Data> sysmonDataCtx;

  Impl(std::unique_ptr<GCM> gcm, const HandlerOpts& o, Files& files)
      : gcmBlockCipher(std::move(gcm)),
        agentDataCtx(o.AgentDataFilePath, *gcmBlockCipher, files),
        scheduleDataCtx(o.ScheduleDataFilePath, *gcmBlockCipher, files),
        postureDataCtx(o.PostureDataFilePath, *gcmBlockCipher, files),
        zeltAgentDataCtx(o.ZeltAgentDataFilePath, *gcmBlockCipher, files),
        sysmonDataCtx(o.SysmonDataFilePath, *gcmBlockCipher, files) {}
};

Handler::Handler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
Handler::~Handler() = default;

rt::Result<std::unique_ptr<Handler>> NewHandler(HandlerOpts opts) {
  std::array<uint8_t, GCM::kKeySize> key;
  // SHA-256 turns key material of whatever length into exactly the 32 bytes AES-256 takes.
  SHA256(reinterpret_cast<const unsigned char*>(opts.KeyMaterial.data()), opts.KeyMaterial.size(),
         key.data());
  auto gcm = GCM::New(key);
  // Both wipes come before the error check, so they also happen when the cipher could not be
  // built. opts is a by-value parameter: a caller that passed a copy still holds its own key
  // material.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(opts.KeyMaterial.data(), opts.KeyMaterial.size());
  if (!gcm) return rt::Errorf("new cipher: %w", gcm.error());
  Files& files = opts.files ? *opts.files : SystemFiles();
  return std::unique_ptr<Handler>(
      new Handler(std::make_unique<Handler::Impl>(std::move(*gcm), opts, files)));
}

rt::Result<agent::Data> Handler::GetAgentData(const rt::Context&) {
  return impl_->agentDataCtx.getData();
}
rt::Error Handler::SetAgentData(const rt::Context&, agent::Data data) {
  return impl_->agentDataCtx.setData(std::move(data));
}
rt::Error Handler::DeleteAgentData(const rt::Context&) { return impl_->agentDataCtx.deleteData(); }

rt::Result<schedule::Data> Handler::GetScheduleData(const rt::Context&) {
  return impl_->scheduleDataCtx.getData();
}
rt::Error Handler::SetScheduleData(const rt::Context&, schedule::Data data) {
  return impl_->scheduleDataCtx.setData(std::move(data));
}
rt::Error Handler::DeleteScheduleData(const rt::Context&) {
  return impl_->scheduleDataCtx.deleteData();
}

rt::Result<posture::Data> Handler::GetPostureData(const rt::Context&) {
  return impl_->postureDataCtx.getData();
}
rt::Error Handler::SetPostureData(const rt::Context&, posture::Data data) {
  return impl_->postureDataCtx.setData(std::move(data));
}
rt::Error Handler::DeletePostureData(const rt::Context&) {
  return impl_->postureDataCtx.deleteData();
}

rt::Result<zeltagent::Data> Handler::GetZeltAgentData(const rt::Context&) {
  return impl_->zeltAgentDataCtx.getData();
}
rt::Error Handler::SetZeltAgentData(const rt::Context&, zeltagent::Data data) {
  return impl_->zeltAgentDataCtx.setData(std::move(data));
}
rt::Error Handler::DeleteZeltAgentData(const rt::Context&) {
  return impl_->zeltAgentDataCtx.deleteData();
}

rt::Result<sysmon::Data> Handler::GetSysmonData(const rt::Context&) {
  return impl_->sysmonDataCtx.getData();
}
rt::Error Handler::SetSysmonData(const rt::Context&, sysmon::Data data) {
  return impl_->sysmonDataCtx.setData(std::move(data));
}
rt::Error Handler::DeleteSysmonData(const rt::Context&) {
  return impl_->sysmonDataCtx.deleteData();
}

}  // namespace store
