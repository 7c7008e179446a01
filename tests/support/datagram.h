// A bound unix datagram socket that a test reads, the way a service manager reads its notification
// socket. One thread uses an object at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class DatagramListener {
 public:
  // `address` is a path, or "@name" for a name in the abstract namespace. A path's socket file is
  // removed when the object goes.
  explicit DatagramListener(std::string address);
  ~DatagramListener();
  DatagramListener(const DatagramListener&) = delete;
  DatagramListener& operator=(const DatagramListener&) = delete;

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }
  // The next datagram, or nullopt when none arrives within `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace testsupport
