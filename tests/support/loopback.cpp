#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace testsupport {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

BoundSocket BindLoopback(uint16_t port, int backlog) {
  BoundSocket b;
  b.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b.fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return b;
  }
  if (port != 0) {
    int one = 1;
    ::setsockopt(b.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a = LoopbackAddress(port);
  socklen_t len = sizeof a;
  if (::bind(b.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      (backlog > 0 && ::listen(b.fd, backlog) != 0) ||
      ::getsockname(b.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "bind or listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    ::close(b.fd);
    b.fd = -1;
    return b;
  }
  b.port = ntohs(a.sin_port);
  return b;
}

uint16_t FreeLoopbackPort() { return FreeLoopbackPorts(1)[0]; }

std::vector<uint16_t> FreeLoopbackPorts(size_t n) {
  // All held at once, so that the kernel cannot hand out one port twice.
  std::vector<BoundSocket> held;
  for (size_t i = 0; i < n; ++i) held.push_back(BindLoopback(0, /*backlog=*/0));
  std::vector<uint16_t> ports;
  for (const BoundSocket& b : held) {
    if (b.fd >= 0) ::close(b.fd);
    ports.push_back(b.port);
  }
  return ports;
}

namespace {

// The socket inodes of TCP listeners on `port` in the calling thread's network namespace (a test
// thread may have entered one of its own), from its tcp and tcp6 tables, whose lines read
// "sl local_address:port rem_address:port st ... uid timeout inode ...", all in hex but the inode.
std::set<std::string> ListenerInodes(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >>
            timeout >> inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

std::string CommandLine(const std::filesystem::path& procDir) {
  std::ifstream in(procDir / "cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return cmd;
}

}  // namespace

std::string TCPListenerHolders(uint16_t port) {
  const std::set<std::string> inodes = ListenerInodes(port);
  if (inodes.empty()) return "";
  std::string holders;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      const std::string target = std::filesystem::read_symlink(fd.path(), linkEc);
      if (linkEc || target.rfind("socket:[", 0) != 0) continue;
      if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
      if (!holders.empty()) holders += "; ";
      holders += "pid " + pid + " (" + CommandLine(proc.path()) + ")";
      break;
    }
  }
  return holders.empty() ? "an unknown process" : holders;
}

LineClient::LineClient(uint16_t port, std::chrono::milliseconds retryFor) {
  const sockaddr_in a = LoopbackAddress(port);
  // A refused connect leaves its socket unusable: each try takes a new one.
  Eventually(
      [&] {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
        ::close(fd_);
        fd_ = -1;
        return false;
      },
      retryFor, 10ms);
}

LineClient::LineClient(AdoptFd s) : fd_(s.fd) {}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

void LineClient::Send(std::string_view bytes) {
  ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

void LineClient::SendLine(std::string_view line) { Send(std::string(line) + "\n"); }

void LineClient::SendJSON(const json& value) { SendLine(value.dump()); }

void LineClient::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> LineClient::Read(std::chrono::milliseconds limit, bool* closed) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) <= 0) return std::nullopt;
    char b[8192];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return std::nullopt;
    }
    buf_.append(b, static_cast<size_t>(n));
  }
}

std::optional<std::string> LineClient::ReadLine(std::chrono::milliseconds limit) {
  return Read(limit, nullptr);
}

std::optional<LineClient::json> LineClient::ReadJSON(std::chrono::milliseconds limit) {
  auto line = ReadLine(limit);
  if (!line) return std::nullopt;
  return json::parse(*line);
}

std::optional<LineClient::json> LineClient::ReadUntil(const std::function<bool(const json&)>& pred,
                                                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto j = ReadJSON(left);
    if (!j) return std::nullopt;
    if (pred(*j)) return j;
  }
}

bool LineClient::WaitClosed(std::chrono::milliseconds limit) {
  bool closed = false;
  return !Read(limit, &closed) && closed;
}

bool LineClient::Idle() { return buf_.find('\n') == std::string::npos && !ReadLine(0ms); }

}  // namespace testsupport
