// Loopback sockets for tests: listeners on 127.0.0.1, and a client of a line protocol (one text or
// compact JSON value per '\n') whose every read waits at most a given time, so a missing reply
// fails the test instead of hanging it. One thread uses a client at a time.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

using namespace std::chrono_literals;

// 127.0.0.1:`port`.
sockaddr_in LoopbackAddress(uint16_t port);

// A TCP socket that the caller owns and closes, and the port it is bound to.
struct BoundSocket {
  int fd = -1;
  uint16_t port = 0;
};

// Binds a TCP socket to 127.0.0.1:`port` (0: a free port) and, when `backlog` > 0, listens; with 0
// it only holds the port, so that every connect there is refused. A fixed port is bound with
// SO_REUSEADDR: earlier connections may linger on it in TIME_WAIT. A failure fails the running test
// and gives fd -1.
BoundSocket BindLoopback(uint16_t port = 0, int backlog = 16);

// A port of 127.0.0.1 that was free a moment ago: bound to port 0 and released, for a program under
// test that takes its listen address from its environment. Another socket could take it in the
// moment before the program binds it; the kernel spreads the ports it hands out over its ephemeral
// range, so that is rare, and the program then fails with "address already in use", never
// silently. A failure fails the running test and gives 0.
uint16_t FreeLoopbackPort();
// `n` such ports, all different.
std::vector<uint16_t> FreeLoopbackPorts(size_t n);

// Who holds a TCP listener on `port` (on any local address of this network namespace): one
// "pid 123 (python3 -c ...)" per holding process, joined by "; ". "" when no listener is there;
// "an unknown process" when one is but its owner cannot be found.
std::string TCPListenerHolders(uint16_t port);

// Marks a constructor argument as a connected stream socket that the client takes over.
struct AdoptFd {
  int fd;
};

class LineClient {
 public:
  using json = nlohmann::ordered_json;

  // Connects to 127.0.0.1:`port`, trying again until `retryFor` has passed (for a server that is
  // still starting); connected() tells whether it got through.
  explicit LineClient(uint16_t port, std::chrono::milliseconds retryFor = 0ms);
  // Takes over `s.fd` (one end of a socketpair, say) and closes it in the end.
  explicit LineClient(AdoptFd s);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends `bytes` as they are; a short or failed send fails the running test.
  void Send(std::string_view bytes);
  // Sends `line` and its '\n'.
  void SendLine(std::string_view line);
  // Sends `value` compact on one line.
  void SendJSON(const json& value);
  // Ends what this side sends; the peer reads end-of-stream.
  void CloseWrite();

  // The next line without its '\n', or nullopt when none is complete within `limit` or the peer
  // closed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 20s);
  // The next line as JSON (a line that is not JSON throws, failing the test).
  std::optional<json> ReadJSON(std::chrono::milliseconds limit = 20s);
  // Reads JSON lines until one satisfies `pred`; nullopt when none does within `limit`.
  std::optional<json> ReadUntil(const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds limit = 30s);
  // True when the peer closes within `limit` with no line arriving first.
  bool WaitClosed(std::chrono::milliseconds limit = 20s);
  // True when no line is waiting to be read right now (a waiting line is consumed).
  bool Idle();

 private:
  std::optional<std::string> Read(std::chrono::milliseconds limit, bool* closed);

  int fd_ = -1;
  std::string buf_;
};

}  // namespace testsupport
