// The agent's two loopback servers: the CLI server (one connection at a time, for `kalto`) and
// the UI server (a bounded number of connections, one task each, for the tray application). Both
// read one JSON request per line, label it with its request number, hand it to a message processor
// and write the reply as one line. What a request means is the processor's business.
//
// Lifecycle: construct, Run once, Stop once, destroy. Stop ends accepting at once. The CLI
// server's Stop then waits (within the caller's context) for the request in progress, and closes a
// connection that is only waiting for its next line. The UI server's Stop leaves open connections
// alone; destroying a server shuts down whatever connection is still open and joins every task.
//
// Local clients are not trusted to behave: each request line must arrive in time (on the CLI
// server always, on the UI server until the connection subscribed), a connection that keeps
// sending lines that do not decode is closed, the UI server serves a bounded number of connections,
// a CLI request whose client has already left is not acted on, and client text reaches the log cut
// short and escaped. No exception leaves a server task.
//
// Thread-safety: Run and Stop from one controlling thread; processors are called from the
// servers' own tasks (one for the CLI server, one per UI connection) and may block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/common/message/message.h"
#include "pkg/common/message/ui/ui.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/log_budget.h"
#include "pkg/server/tcp/conn.h"

namespace tcp {

class AgentServerMessageProcessor {
 public:
  virtual ~AgentServerMessageProcessor() = default;
  // No value and no error: nothing is written.
  virtual rt::Result<std::optional<message::Response>> ProcessAgentServerMessage(
      const rt::Context& ctx, const message::Request& req) = 0;
};

class UIServerMessageProcessor {
 public:
  virtual ~UIServerMessageProcessor() = default;
  // Called once reading a connection has ended, before the connection is closed.
  virtual void HandleUIClientDisconnect(const rt::Context& ctx,
                                        const std::shared_ptr<Conn>& conn) = 0;
  // The connection is handed over so that the processor can subscribe it and write to it later.
  virtual rt::Result<std::optional<ui::KaltoEvent>> ProcessUIServerMessage(
      const rt::Context& ctx, const std::shared_ptr<Conn>& conn, const ui::KaltoRequest& req) = 0;
};

struct ServerOptions {
  bool dump_req = false;
  bool dump_resp = false;
  // Deadline for each reply.
  std::chrono::milliseconds write_timeout{2000};
  // The time a CLI client has for each request line, its first included. Well below the 22 s that
  // kalto waits for its answer, so that a client that connects and sends nothing (or trickles
  // bytes) holds the one-at-a-time channel only briefly and a waiting kalto is still answered.
  std::chrono::milliseconds cli_line_limit{5000};
  // UI connections served at once; a connection beyond them is closed as soon as it is accepted.
  size_t ui_max_conns = 64;
  // The time a UI connection that has not subscribed has for each request line; a subscribed
  // connection waits for its next request without limit. A connection counts as subscribed once
  // a subscribe request has been answered.
  std::chrono::milliseconds ui_idle_limit{10000};
  // A connection is closed after this many lines that do not decode (0: never).
  int max_invalid_lines = 5;
  // Log lines that clients can cause (bad lines, read failures, refused connections), per server:
  // up to `client_log_burst` at once, then one per `client_log_interval`; the rest are counted.
  int client_log_burst = 50;
  std::chrono::milliseconds client_log_interval{10000};
  // Pause before accepting again after a transient failure (out of descriptors, ...).
  std::chrono::milliseconds accept_retry_pause{100};
  // Called when accepting fails for good while the server runs; the default ends the process
  // with status 1, as the service has no way to go on without its channel.
  std::function<void()> on_fatal_accept;
  // Starts the task that serves one UI connection; the default starts a thread. A failure (the
  // process is out of threads, say) drops that connection and is logged.
  std::function<rt::Result<std::thread>(std::function<void()>)> start_thread;
};

class ServerCore;
struct UIServerState;

class AgentServer {
 public:
  // Longest line accepted, its "\n" included.
  static constexpr size_t kLineBuffer = 1024;

  AgentServer(std::string addr, AgentServerMessageProcessor* processor, ServerOptions opts = {});
  ~AgentServer();

  // "server start: %w" around "net listen: %w" when the address cannot be taken.
  rt::Error Run();
  // "tcp stop: %w"; then waits for the request in progress or the end of `ctx`, whose error it
  // returns in that case.
  rt::Error Stop(const rt::Context& ctx);
  // The bound port (useful when listening on port 0).
  uint16_t Port() const;

 private:
  // Runs on the accept task; `wake_fd` turns readable when a stop begins.
  void Serve(const std::shared_ptr<Conn>& conn, int wake_fd);

  AgentServerMessageProcessor* processor_;
  ServerOptions opts_;
  std::unique_ptr<rt::LogBudget> log_budget_;
  std::unique_ptr<ServerCore> core_;
  std::mutex mu_;
  std::optional<rt::Chan<rt::Empty>> serving_;  // closed when the connection in progress ends
};

class UIServer {
 public:
  static constexpr size_t kLineBuffer = 3072;

  UIServer(std::string addr, UIServerMessageProcessor* processor, ServerOptions opts = {});
  ~UIServer();

  rt::Error Run();
  // "uds stop: %w"; returns at once.
  rt::Error Stop(const rt::Context& ctx);
  uint16_t Port() const;

 private:
  // Takes a connection from the accept task: served on a task of its own, or closed at the cap.
  void Accepted(std::shared_ptr<Conn> conn);
  void Serve(const std::shared_ptr<Conn>& conn);

  UIServerMessageProcessor* processor_;
  ServerOptions opts_;
  std::unique_ptr<UIServerState> state_;
  std::unique_ptr<ServerCore> core_;
};

}  // namespace tcp
