// Status reports to the service manager.
//
// As a system service the agent tells the service manager how far it has come: starting, running,
// stopping, stopped. On Linux the service manager is systemd and the agent counts as started "as a
// service" when systemd gave it a notification socket (the NOTIFY_SOCKET environment variable, set
// for units of Type=notify); the reports are then sd_notify datagrams on that socket: READY=1 once
// running, STOPPING=1 when the stop begins, and a STATUS= text for every state. Run from a
// console, nothing is reported.
//
// Thread-safety: NotifySocket may be used from any thread; each report is one datagram.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/rt/error.h"

namespace service {

// The states a service passes through, numbered as the service control manager numbers them.
enum class State : int { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  // Best effort: a report that cannot be delivered is dropped, as the service manager would
  // otherwise learn of the failure only through the process's exit.
  virtual void Report(State state) = 0;
};

// The sd_notify message for a state: "STATUS=Starting", "READY=1\nSTATUS=Running",
// "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped".
std::string NotifyMessage(State state);

// Whether the process was started as a service: the notification socket's address, nullopt when
// NOTIFY_SOCKET is unset or empty (a console process). An address that is neither a path ("/...")
// nor an abstract name ("@...") or that does not fit a socket address is an error: the question
// cannot be answered. `getenv` defaults to the process environment.
rt::Result<std::optional<std::string>> NotifySocketAddress(
    const std::function<std::optional<std::string>(const std::string&)>& getenv = {});

// An sd_notify client: a unix datagram socket connected to the service manager's socket.
class NotifySocket final : public StatusReporter {
 public:
  // Connects to `address` ("/path" or "@abstract"). Failure: "notify socket:[%s]: %w".
  static rt::Result<std::unique_ptr<NotifySocket>> Dial(const std::string& address);
  ~NotifySocket() override;
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sends one message as one datagram. Failure: "notify send: %w".
  rt::Error Send(std::string_view message);
  void Report(State state) override { (void)Send(NotifyMessage(state)); }

 private:
  explicit NotifySocket(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace service
