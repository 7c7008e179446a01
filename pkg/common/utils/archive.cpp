/*
 * Streams a directory tree as a ustar archive, adding pax extended headers for values that the
 * fixed fields cannot hold, and writes gzip output for such an archive or for a single file. Data
 * passes through stacked writers: TarWalker sends headers and contents to a Writer, which may be a
 * GzipWriter that compresses into an FdWriter on an open descriptor, so file contents move in
 * pieces and are never held whole. The compressing functions have to call Finish after the last
 * write and then close the file. If a step fails once the output exists, they remove it.
 */
#include "pkg/common/utils/archive.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "pkg/common/utils/fsutil.h"

namespace utils {
namespace {

// These formats put the name of the failed step before the cause, and they nest: a file that
// cannot be opened during a compressed run reports "create tarball: file open: " and then the
// cause.
constexpr const char* kFilepathWalk = "filepath walk: %w";
constexpr const char* kTarFillHeader = "tar fill header: %w";
constexpr const char* kTarWriteHeader = "tar write header: %w";
constexpr const char* kFileOpen = "file open: %w";
constexpr const char* kFileCopyToTar = "file copy to tar: %w";
constexpr const char* kTarClose = "tar close: %w";
constexpr const char* kCreateFile = "create file: %w";
constexpr const char* kCreateTarball = "create tarball: %w";
constexpr const char* kCloseFile = "close file: %w";
constexpr const char* kOpenSrc = "open src: %w";
constexpr const char* kCreateDst = "create dst: %w";
constexpr const char* kCopy = "copy: %w";
constexpr const char* kCloseDst = "close dst: %w";

// Tar works in units of 512 bytes: a header is one block, and contents are padded to a whole
// number of them.
constexpr size_t kBlock = 512;
constexpr size_t kBuffer = 64 * 1024;

// ---- gzip ----------------------------------------------------------------------------------

class FdWriter final : public Writer {
 public:
  // Borrows the descriptor and never closes it. The caller owns it through fs::Fd and closes it
  // explicitly, so that an error on close can be returned.
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  rt::Error Write(std::string_view data) override { return fs::WriteAll(fd_, data, path_); }

 private:
  int fd_;
  std::string path_;
};

// One gzip member (no name, no time) at the default level over another writer. After a failure
// every later call returns that failure.
class GzipWriter final : public Writer {
 public:
  explicit GzipWriter(Writer& out) : out_(out), buf_(kBuffer) {
    // In the window argument, 15 selects a 32 KiB window and the added 16 makes zlib write a gzip
    // header and trailer instead of its own format.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      // A constructor cannot return an error, so it is kept here and the first Write or Finish
      // reports it.
      err_ = rt::NewError("gzip: init failed");
    } else {
      initialised_ = true;
    }
  }
  ~GzipWriter() override {
    if (initialised_) deflateEnd(&z_);
  }
  // The destructor frees the zlib state, so a copy would free it a second time.
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Success means that zlib has taken the input, not that it has reached the underlying writer;
  // compressed bytes may stay inside until a later Write or Finish. The const_cast only satisfies
  // zlib's interface, as deflate does not modify its input.
  rt::Error Write(std::string_view data) override {
    if (err_) return err_;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    return Deflate(Z_NO_FLUSH);
  }

  // Writes the end of the stream (the last compressed bytes and the trailer).
  rt::Error Finish() {
    if (err_) return err_;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return Deflate(Z_FINISH);
  }

 private:
  // Runs deflate with a fresh output buffer each round and passes on what it produced. Only
  // Z_STREAM_ERROR counts as a failure: Z_BUF_ERROR merely says that no progress was possible, as
  // after an empty Write or when the previous round filled the buffer exactly.
  rt::Error Deflate(int flush) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return err_ = rt::NewError("gzip: deflate failed");
      size_t produced = buf_.size() - z_.avail_out;
      if (produced > 0) {
        if (auto err = out_.Write(std::string_view(buf_.data(), produced))) return err_ = err;
      }
      // While writing, a full buffer may mean that more output is waiting, so the loop ends only
      // when the input is used up and room is left over. When finishing, only Z_STREAM_END shows
      // that the trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) {
        return {};
      }
    }
  }

  Writer& out_;
  std::vector<char> buf_;
  z_stream z_{};
  bool initialised_ = false;
  rt::Error err_;
};

// ---- tar -----------------------------------------------------------------------------------
//
// ustar header block (512 bytes), offsets in bytes:
//   name 0 (100), mode 100 (8), uid 108 (8), gid 116 (8), size 124 (12), mtime 136 (12),
//   chksum 148 (8), typeflag 156 (1), linkname 157 (100), magic 257 (6) "ustar\0",
//   version 263 (2) "00", uname 265 (32), gname 297 (32), devmajor 329 (8), devminor 337 (8),
//   prefix 345 (155).

struct Field {
  size_t offset;
  size_t size;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kTypeflag{156, 1}, kLinkname{157, 100}, kMagic{257, 6},
    kVersion{263, 2}, kUname{265, 32}, kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8},
    kPrefix{345, 155};

// Holds the values as they are, whatever their length, size or character set. WriteHeader decides
// what goes into the ustar fields and what needs a pax record.
struct Header {
  std::string name;
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  char typeflag = '0';
  std::string linkname;
  std::string uname;
  std::string gname;
  int64_t devmajor = 0;
  int64_t devminor = 0;
};

using Block = std::array<char, kBlock>;

// A NUL also counts as unfit, because it would end a header field early. The cast is needed where
// char is signed, as bytes from 0x80 up would otherwise compare as negative.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

// Drops the unfit bytes and puts nothing in their place: a UTF-8 "café" becomes "caf". It fills
// the fallback fields, while the full text travels in a pax record.
std::string ToAscii(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80 && c != '\0') out.push_back(c);
  }
  return out;
}

// An 8-byte field holds 7 digits, or 21 bits, so up to 2097151; a 12-byte field holds 33 bits, so
// sizes up to 8 GiB less one byte. The test against 63 keeps the shift within the type.
bool FitsOctal(int64_t v, const Field& f) {
  size_t bits = (f.size - 1) * 3;  // n-1 octal digits and a NUL
  return v >= 0 && (bits >= 63 || v < (int64_t{1} << bits));
}

// Cuts the text at the field's width and writes no NUL. Shorter texts end properly because
// UstarBlock starts from a zeroed block.
void PutString(Block& b, const Field& f, std::string_view s) {
  std::memcpy(b.data() + f.offset, s.data(), std::min(s.size(), f.size));
}

// Octal with leading zeros and a NUL; a value that does not fit goes in GNU base-256 form
// (readers take it; only the device numbers can need it, the rest moves to a pax record).
void PutNumber(Block& b, const Field& f, int64_t v) {
  // For example, mode 0644 in an 8-byte field becomes "0000644" and a NUL.
  if (FitsOctal(v, f)) {
    std::string digits = fmt::format("{:0{}o}", v, f.size - 1);
    PutString(b, f, digits);
    b[f.offset + f.size - 1] = '\0';
    return;
  }
  auto u = static_cast<uint64_t>(v);
  // Fills the bytes from last to second, most significant first, and leaves the first for the
  // marker. In an 8-byte field 2097152 becomes 80 00 00 00 00 20 00 00 in hex. For a negative
  // value ones are shifted in, to keep the sign.
  for (size_t i = f.size; i-- > 1;) {
    b[f.offset + i] = static_cast<char>(u & 0xff);
    u = v < 0 ? (u >> 8) | (uint64_t{0xff} << 56) : u >> 8;
  }
  b[f.offset] = static_cast<char>(v < 0 ? 0xff : 0x80);
}

// Splits a long ASCII name into ustar's prefix and name fields at a "/" (not the leading one).
bool SplitUstarPath(const std::string& name, std::string* prefix, std::string* suffix) {
  size_t length = name.size();
  if (length <= kName.size || !IsAscii(name)) return false;
  if (length > kPrefix.size + 1) {
    // The prefix holds 155 bytes and the slash at the split is not stored, so the search may start
    // at index 155 at the latest. The other branch skips a directory's closing slash, which would
    // leave an empty name field.
    length = kPrefix.size + 1;
  } else if (name[length - 1] == '/') {
    --length;
  }
  size_t i = name.rfind('/', length - 1);
  // A split at index 0 would give an empty prefix, and the leading slash would be lost when a
  // reader joins the parts.
  if (i == std::string::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  // The search took the last slash within reach, which gives the shortest possible remainder, so
  // if that is over 100 bytes no other slash would help. A 121-byte name with its last slash at
  // index 80 splits into 80 and 40 bytes, while a last component of 120 bytes fails and needs a
  // pax record.
  if (nlen == 0 || nlen > kName.size || i > kPrefix.size) return false;
  *prefix = name.substr(0, i);
  *suffix = name.substr(i + 1);
  return true;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // "%d %s=%s\n", the length counting its own digits.
  size_t size = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // The length includes its own digits, so the guess is raised until it agrees with itself. For
  // "path" and a 91-byte value the rest is 98 bytes: the guess goes from 99 to 100 to 101, where 3
  // digits and 98 bytes match.
  size_t total = size + 1;
  while (std::to_string(total).size() + size != total) total = std::to_string(total).size() + size;
  return fmt::format("{} {}={}\n", total, key, value);
}

// Has to run last, since any later change to the block makes the sum wrong. The checksum field
// itself counts as eight spaces, and six octal digits always suffice because 512 bytes of 255 add
// up to 130560, octal 377000.
void Checksum(Block& b) {
  std::memset(b.data() + kChksum.offset, ' ', kChksum.size);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::string digits = fmt::format("{:06o}", sum);
  PutString(b, kChksum, digits);
  b[kChksum.offset + 6] = '\0';
  b[kChksum.offset + 7] = ' ';
}

Block UstarBlock(const Header& h, std::string_view name, std::string_view prefix) {
  Block b{};
  PutString(b, kName, name);
  PutNumber(b, kMode, h.mode);
  // A number too large for its field is written as 0 here; WriteHeader has put the real one in a
  // pax record, which takes precedence for readers that know pax.
  PutNumber(b, kUid, FitsOctal(h.uid, kUid) ? h.uid : 0);
  PutNumber(b, kGid, FitsOctal(h.gid, kGid) ? h.gid : 0);
  PutNumber(b, kSize, FitsOctal(h.size, kSize) ? h.size : 0);
  PutNumber(b, kMtime, FitsOctal(h.mtime, kMtime) ? h.mtime : 0);
  b[kTypeflag.offset] = h.typeflag;
  PutString(b, kLinkname, ToAscii(h.linkname));
  // The explicit length brings in the closing NUL, which a view built from the bare literal would
  // leave out.
  PutString(b, kMagic, std::string_view("ustar\0", 6));
  PutString(b, kVersion, "00");
  PutString(b, kUname, ToAscii(h.uname));
  PutString(b, kGname, ToAscii(h.gname));
  if (h.typeflag == '3' || h.typeflag == '4') {
    PutNumber(b, kDevmajor, h.devmajor);
    PutNumber(b, kDevminor, h.devminor);
  }
  PutString(b, kPrefix, prefix);
  Checksum(b);
  return b;
}

rt::Error WritePadded(Writer& out, std::string_view data) {
  if (auto err = out.Write(data)) return err;
  static const Block zero{};
  // 700 bytes need 324 more to reach 1024. The outer modulo turns a full block of padding into
  // none when the data already ends on a boundary or is empty.
  size_t pad = (kBlock - data.size() % kBlock) % kBlock;
  return pad > 0 ? out.Write(std::string_view(zero.data(), pad)) : rt::Error();
}

// Writes the header, preceded by a pax extended header when ustar cannot hold it all.
rt::Error WriteHeader(Writer& out, const Header& h) {
  std::map<std::string, std::string> pax;  // sorted by key, as readers expect nothing else
  std::string name = h.name;
  std::string prefix;
  if (!IsAscii(h.name) || h.name.size() > kName.size) {
    std::string suffix;
    if (SplitUstarPath(h.name, &prefix, &suffix)) {
      name = suffix;
    } else {
      // A reader without pax support still gets a shortened ASCII name from the ordinary header.
      pax["path"] = h.name;
      name = ToAscii(h.name).substr(0, kName.size);
    }
  }
  // The link target has no prefix field to split into, so anything over 100 bytes goes straight to
  // a pax record.
  if (!IsAscii(h.linkname) || h.linkname.size() > kLinkname.size) pax["linkpath"] = h.linkname;
  if (!FitsOctal(h.size, kSize)) pax["size"] = std::to_string(h.size);
  if (!FitsOctal(h.uid, kUid)) pax["uid"] = std::to_string(h.uid);
  if (!FitsOctal(h.gid, kGid)) pax["gid"] = std::to_string(h.gid);
  if (!FitsOctal(h.mtime, kMtime)) pax["mtime"] = std::to_string(h.mtime);
  if (!IsAscii(h.uname) || h.uname.size() > kUname.size) pax["uname"] = h.uname;
  if (!IsAscii(h.gname) || h.gname.size() > kGname.size) pax["gname"] = h.gname;

  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += PaxRecord(k, v);
    std::string trimmed = h.name;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // Takes the last component without closing slashes, so "/a/b/" gives "b". For the root entry
    // "/" the result is empty.
    std::string base = trimmed.substr(trimmed.find_last_of('/') + 1);
    Header x;
    x.name = ToAscii("PaxHeaders.0/" + base).substr(0, kName.size);
    x.mode = 0644;
    x.size = static_cast<int64_t>(records.size());
    x.mtime = FitsOctal(h.mtime, kMtime) ? h.mtime : 0;
    x.typeflag = 'x';
    Block xb = UstarBlock(x, x.name, "");
    // The extended header applies to the entry that follows it, so its block, its padded records
    // and then the real header have to be written in this order with nothing between them.
    if (auto err = out.Write(std::string_view(xb.data(), xb.size()))) return err;
    if (auto err = WritePadded(out, records)) return err;
  }
  Block b = UstarBlock(h, name, prefix);
  return out.Write(std::string_view(b.data(), b.size()));
}

// Use one walker per archive: the copy buffer and the caches of owner names are shared by all
// entries of the walk.
class TarWalker {
 public:
  explicit TarWalker(Writer& out) : out_(out), buf_(kBuffer) {}

  // Archives `path` (lstat `st`) under the relative name `rel` ("" for the root), then, for a
  // directory, its entries in name order.
  rt::Error Visit(const std::string& path, const std::string& rel, struct stat st) {
    // Declared outside the branch so that the file stays open until its contents are copied. For a
    // directory it stays empty, so the recursion holds no descriptor from here at each level.
    fs::Fd fd;
    if (S_ISREG(st.st_mode)) {
      // Headers come from the open file, so size and contents agree.
      auto opened = fs::OpenRegular(path);
      if (!opened) return rt::Errorf(kFileOpen, opened.error());
      fd = std::move(opened->fd);
      st = opened->st;
    }
    auto header = FillHeader(path, rel, st);
    if (!header) return rt::Errorf(kTarFillHeader, header.error());
    if (auto err = WriteHeader(out_, *header)) return rt::Errorf(kTarWriteHeader, err);
    if (S_ISREG(st.st_mode)) {
      if (auto err = CopyContents(fd.get(), path, header->size)) {
        return rt::Errorf(kFileCopyToTar, err);
      }
      return {};
    }
    // Links, devices and FIFOs consist of a header alone. As the type comes from lstat, a link to
    // a directory is stored as a link and never entered, which also rules out loops.
    if (!S_ISDIR(st.st_mode)) return {};

    auto names = fs::ListDir(path);
    if (!names) return rt::Errorf(kFilepathWalk, names.error());
    for (const auto& n : *names) {
      std::string child = path.back() == '/' ? path + n : path + "/" + n;
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) {
        return rt::Errorf(kFilepathWalk, rt::OsError("lstat", child, errno));
      }
      // The root's relative name is empty, so names in the archive start with a slash: "/" for the
      // root, "/logs/" for a subdirectory and "/logs/a.txt" for a file in it. The first error ends
      // the whole walk.
      if (auto err = Visit(child, rel + "/" + n, cst)) return err;
    }
    return {};
  }

 private:
  rt::Result<Header> FillHeader(const std::string& path, const std::string& rel,
                                const struct stat& st) {
    Header h;
    h.name = rel;
    // Keeps the setuid, setgid and sticky bits along with the permissions; the file type goes into
    // typeflag instead.
    h.mode = st.st_mode & 07777;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.mtime = st.st_mtim.tv_sec;
    h.uname = UserName(st.st_uid);
    h.gname = GroupName(st.st_gid);
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        h.typeflag = '0';
        // Only regular files get a size. For the other types it stays 0, which tells a reader that
        // no contents follow.
        h.size = st.st_size;
        break;
      case S_IFDIR:
        h.typeflag = '5';
        h.name += "/";
        break;
      case S_IFLNK: {
        h.typeflag = '2';
        auto target = fs::ReadLink(path);
        if (!target) return target.error();
        h.linkname = *target;
        break;
      }
      case S_IFCHR:
      case S_IFBLK:
        h.typeflag = S_ISCHR(st.st_mode) ? '3' : '4';
        // st_rdev is the device that the node stands for, whereas st_dev would be the file system
        // that holds it.
        h.devmajor = major(st.st_rdev);
        h.devminor = minor(st.st_rdev);
        break;
      case S_IFIFO:
        h.typeflag = '6';
        break;
      case S_IFSOCK:
        // Tar has no entry type for a socket, so a single one in the tree makes the whole archive
        // fail instead of being skipped.
        return rt::Errorf("%s: sockets not supported", path);
      default:
        return rt::Errorf("%s: unknown file type", path);
    }
    return h;
  }

  // Exactly `size` bytes, then padding to the block size. Bytes appended after the file was
  // opened are left out; a file that ends early cannot fill its entry and fails.
  rt::Error CopyContents(int fd, const std::string& path, int64_t size) {
    auto left = static_cast<uint64_t>(size);
    while (left > 0) {
      auto n = fs::Read(fd, buf_.data(), std::min<uint64_t>(left, buf_.size()), path);
      if (!n) return n.error();
      // The header with the full size has already been written, so stopping early would make a
      // reader take the next header for file contents.
      if (*n == 0) return rt::Errorf("read %s: file shrank while being archived", path);
      if (auto err = out_.Write(std::string_view(buf_.data(), *n))) return err;
      left -= *n;
    }
    static const Block zero{};
    size_t pad = (kBlock - static_cast<uint64_t>(size) % kBlock) % kBlock;
    return pad > 0 ? out_.Write(std::string_view(zero.data(), pad)) : rt::Error();
  }

  std::string UserName(uid_t uid) {
    // Failed lookups are cached too, as an empty name, so an unknown owner shared by many files is
    // looked up once. The numeric id is in the header either way.
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    // The call returns 0 with a null result when no such user exists, so both tests are needed. An
    // entry too large for the buffer also leaves the name empty.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      // pw_name points into the local buffer, so the text has to be copied before the function
      // returns.
      name = found->pw_name;
    }
    return users_[uid] = name;
  }

  std::string GroupName(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    group gr;
    group* found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      name = found->gr_name;
    }
    return groups_[gid] = name;
  }

  Writer& out_;
  std::vector<char> buf_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

}  // namespace

rt::Error CreateTarballForDir(const std::string& dir, Writer& out) {
  struct stat st;
  // lstat does not follow a link, so a path that is itself a link to a directory is refused with
  // ENOTDIR.
  if (::lstat(dir.c_str(), &st) != 0) {
    return rt::Errorf(kFilepathWalk, rt::OsError("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return rt::Errorf(kFilepathWalk, rt::OsError("lstat", dir, ENOTDIR));
  TarWalker walker(out);
  if (auto err = walker.Visit(dir, "", st)) return err;
  // End of archive: two zero blocks. Without them the archive is truncated, so a failure counts.
  static const std::array<char, 2 * kBlock> end{};
  if (auto err = out.Write(std::string_view(end.data(), end.size()))) {
    return rt::Errorf(kTarClose, err);
  }
  return {};
}

rt::Error CreateCompressedTarballForDir(const std::string& dir, const std::string& tarball) {
  // O_EXCL makes the open fail if anything already has that name, so the unlink on failure removes
  // only a file created by this call. Mode 0600 limits access to the owner.
  fs::Fd fd(::open(tarball.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return rt::Errorf(kCreateFile, rt::OsError("open", tarball, errno));

  // The file is ours from here: a failure removes it, so no partial archive is left behind.
  auto fail = [&tarball](rt::ErrorFormat<rt::Error> format, const rt::Error& err) {
    ::unlink(tarball.c_str());
    return rt::Errorf(format, err);
  };
  FdWriter file(fd.get(), tarball);
  GzipWriter gz(file);
  if (auto err = CreateTarballForDir(dir, gz)) return fail(kCreateTarball, err);
  // The end blocks may still be inside the compressor at this point; without this call the stream
  // would lack its tail and trailer.
  if (auto err = gz.Finish()) return fail(kCreateTarball, err);
  // Closed by hand and not left to the destructor, because some file systems report a failed write
  // only on close.
  if (auto err = fd.Close(tarball)) return fail(kCloseFile, err);
  return {};
}

rt::Error GzipFile(const std::string& src, const std::string& dst) {
  auto in = fs::OpenRegular(src);
  if (!in) return rt::Errorf(kOpenSrc, in.error());
  auto opened = fs::CreateDestination(dst, src, in->st);
  // Returns before the cleanup helper exists, so a destination that could not be created is not
  // unlinked.
  if (!opened) return rt::Errorf(kCreateDst, opened.error());
  fs::Fd out = std::move(*opened);

  auto fail = [&dst](rt::ErrorFormat<rt::Error> format, const rt::Error& err) {
    ::unlink(dst.c_str());
    return rt::Errorf(format, err);
  };
  FdWriter file(out.get(), dst);
  GzipWriter gz(file);
  std::vector<char> buf(kBuffer);
  // Reads until end of file instead of up to a recorded size, so bytes appended meanwhile are
  // included. An empty source skips straight to Finish, which still produces a valid gzip member.
  for (;;) {
    auto n = fs::Read(in->fd.get(), buf.data(), buf.size(), src);
    if (!n) return fail(kCopy, n.error());
    if (*n == 0) break;
    if (auto err = gz.Write(std::string_view(buf.data(), *n))) return fail(kCopy, err);
  }
  if (auto err = gz.Finish()) return fail(kCopy, err);
  if (auto err = out.Close(dst)) return fail(kCloseDst, err);
  return {};
}

}  // namespace utils
