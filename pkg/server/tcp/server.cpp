#include "pkg/server/tcp/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <map>
#include <system_error>
#include <thread>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/common/msgctx.h"
#include "pkg/log/log.h"
#include "pkg/rt/process.h"
#include "pkg/rt/task.h"
#include "pkg/server/tcp/line_reader.h"
#include "pkg/server/tcp/line_server.h"
#include "pkg/server/tcp/texts.h"

namespace tcp {

// Listens and accepts; hands every accepted connection to the handler on the accept task, with
// the descriptor that becomes readable once a stop begins (so that the handler never needs to
// reach back into a server that may be tearing down).
class ServerCore {
 public:
  using Handler = std::function<void(std::shared_ptr<Conn> conn, int wake_fd)>;

  ServerCore(std::string addr, Handler handler, const ServerOptions& opts)
      : addr_(std::move(addr)), handler_(std::move(handler)), opts_(opts) {}

  ~ServerCore() {
    Stop();
    if (accept_.joinable()) accept_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  rt::Error Run() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return rt::Errorf("server start: %w", rt::OsError("eventfd", errno));
    if (auto err = Listen())
      return rt::Errorf("server start: %w", rt::Errorf("net listen: %w", err));
    accept_ = std::thread([this] { AcceptLoop(); });
    return {};
  }

  // Ends accepting: the listener stops taking connections at once (shutdown, not close, so the
  // accept task never polls a reused descriptor); the accept task ends after the connection it
  // may be serving.
  rt::Error Stop() {
    if (stopped_.exchange(true)) return {};
    rt::Error err;
    if (listen_fd_ >= 0 && ::shutdown(listen_fd_, SHUT_RDWR) < 0 && errno != ENOTCONN) {
      err = rt::Errorf("listener close: %w", rt::OsError("close", errno));
    }
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    return err;
  }

  uint16_t port() const { return port_; }

 private:
  rt::Error Listen() {
    auto colon = addr_.rfind(':');
    if (colon == std::string::npos)
      return rt::Errorf("listen tcp %s: missing port in address", addr_);
    std::string host = addr_.substr(0, colon);
    std::string port = addr_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        rc != 0) {
      return rt::Errorf("listen tcp %s: %s", addr_, gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return rt::Errorf("listen tcp %s: %w", addr_, rt::OsError("socket", errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) < 0) {
      int e = errno;
      ::close(fd);
      return rt::Errorf("listen tcp %s: %w", addr_, rt::OsError("bind", e));
    }
    if (::listen(fd, SOMAXCONN) < 0) {
      int e = errno;
      ::close(fd);
      return rt::Errorf("listen tcp %s: %w", addr_, rt::OsError("listen", e));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_fd_ = fd;
    return {};
  }

  static bool Transient(int e) {
    return e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS ||
           e == ENOMEM || e == EPROTO || e == EPERM;
  }

  // Waits the retry pause, or less when a stop begins.
  void PauseBeforeRetry() {
    pollfd w{wake_fd_, POLLIN, 0};
    ::poll(&w, 1, static_cast<int>(opts_.accept_retry_pause.count()));
  }

  void AcceptLoop() {
    while (!stopped_) {
      try {
        if (!AcceptOnce()) return;
      } catch (const std::exception& e) {
        // Out of memory while taking a connection: the channel must not end on it.
        logging::Errorf(text::kAcceptTaskError, e.what());
        PauseBeforeRetry();
      } catch (...) {
        logging::Errorf(text::kAcceptTaskError, "unknown exception");
        PauseBeforeRetry();
      }
    }
  }

  // Waits for and takes one connection; false once accepting has ended.
  bool AcceptOnce() {
    if (stopped_) return false;
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // Only a shortage of memory gets here; the channel must not end quietly on it.
      if (errno != EINTR) PauseBeforeRetry();
      return true;
    }
    if (stopped_) return false;
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) return true;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      std::shared_ptr<Conn> conn;
      try {
        conn = std::make_shared<Conn>(fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      handler_(std::move(conn), wake_fd_);
      return true;
    }
    int e = errno;
    if (stopped_) return false;
    if (e == EAGAIN || e == EWOULDBLOCK) return true;
    if (Transient(e)) {
      // Out of descriptors or memory is not a reason to give up the channel for good.
      PauseBeforeRetry();
      return true;
    }
    logging::Errorf(text::kListenError, rt::OsError("accept tcp", addr_, e));
    if (opts_.on_fatal_accept) {
      opts_.on_fatal_accept();
    } else {
      rt::Exit(1);
    }
    return false;
  }

  const std::string addr_;
  const Handler handler_;
  const ServerOptions& opts_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread accept_;
};

// --- CLI server ---------------------------------------------------------------------------

AgentServer::AgentServer(std::string addr, AgentServerMessageProcessor* processor,
                         ServerOptions opts)
    : processor_(processor),
      opts_(std::move(opts)),
      log_budget_(
          std::make_unique<rt::LogBudget>(opts_.client_log_burst, opts_.client_log_interval)) {
  core_ = std::make_unique<ServerCore>(
      std::move(addr), [this](std::shared_ptr<Conn> c, int wake_fd) { Serve(c, wake_fd); }, opts_);
}

AgentServer::~AgentServer() { core_.reset(); }

rt::Error AgentServer::Run() { return core_->Run(); }

uint16_t AgentServer::Port() const { return core_->port(); }

rt::Error AgentServer::Stop(const rt::Context& ctx) {
  if (auto err = core_->Stop()) return rt::Errorf("tcp stop: %w", err);
  std::optional<rt::Chan<rt::Empty>> serving;
  {
    std::lock_guard lk(mu_);
    serving = serving_;
  }
  if (!serving) return {};
  rt::Error result;
  rt::Select()
      .Recv(*serving, [](std::optional<rt::Empty>) {})
      .Done(ctx, [&] { result = ctx.Err(); })
      .Wait();
  return result;
}

void AgentServer::Serve(const std::shared_ptr<Conn>& conn, int wake_fd) {
  rt::Chan<rt::Empty> done;
  {
    std::lock_guard lk(mu_);
    serving_ = done;
  }
  LineServeOptions lo;
  lo.buffer_size = kLineBuffer;
  lo.texts = &text::kAgent;
  lo.dump_req = opts_.dump_req;
  lo.dump_resp = opts_.dump_resp;
  lo.write_timeout = opts_.write_timeout;
  lo.max_invalid_lines = opts_.max_invalid_lines;
  lo.drop_if_peer_gone = true;
  lo.log_budget = log_budget_.get();
  lo.wake_fd = wake_fd;
  const auto limit = opts_.cli_line_limit;
  lo.line_limit = [limit]() -> std::optional<std::chrono::milliseconds> { return limit; };
  ServeLines(*conn, lo, [this](const std::string& line) {
    LineResult r;
    auto req = jsonx::Decode<message::Request>(line);
    if (!req) {
      r.kind = LineResult::Kind::kInvalid;
      r.err = req.error();
      return r;
    }
    auto [ctx, cancel] =
        rt::WithCancel(common::WithMsgCtx(rt::Context(), common::MsgCtxFromEndID(req->EndID)));
    auto resp = processor_->ProcessAgentServerMessage(ctx, *req);
    cancel();
    if (!resp) {
      r.kind = LineResult::Kind::kFailed;
      r.err = resp.error();
    } else if (resp->has_value()) {
      r.kind = LineResult::Kind::kReply;
      r.reply = jsonx::Encode(**resp);
    }
    return r;
  });
  conn->Shutdown();
  {
    std::lock_guard lk(mu_);
    serving_.reset();
  }
  done.Close();
}

// --- UI server ----------------------------------------------------------------------------

namespace {

rt::Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return rt::Errorf("thread start: %s", e.what());
  }
}

}  // namespace

// Connections of one UI server and the tasks that serve them, so that the server can bound them
// and destroying it can end them and join their tasks.
struct UIServerState {
  explicit UIServerState(const ServerOptions& o)
      : log_budget(o.client_log_burst, o.client_log_interval) {}

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::mutex mu;
  std::map<uint64_t, std::weak_ptr<Conn>> open;
  std::list<Task> tasks;
  bool refusing = false;  // the last connection was refused at the cap (logged once per run)
  rt::LogBudget log_budget;

  // Joins the tasks that have ended, so that a long-lived server does not accumulate them.
  std::list<Task> TakeFinished() {
    std::list<Task> done;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished->load()) {
        done.splice(done.end(), tasks, it++);
      } else {
        ++it;
      }
    }
    return done;
  }
};

UIServer::UIServer(std::string addr, UIServerMessageProcessor* processor, ServerOptions opts)
    : processor_(processor),
      opts_(std::move(opts)),
      state_(std::make_unique<UIServerState>(opts_)) {
  if (!opts_.start_thread) opts_.start_thread = StartThread;
  core_ = std::make_unique<ServerCore>(
      std::move(addr), [this](std::shared_ptr<Conn> c, int) { Accepted(std::move(c)); }, opts_);
}

UIServer::~UIServer() {
  core_.reset();  // no new connections from here on
  std::list<UIServerState::Task> tasks;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [id, weak] : state_->open) {
      if (auto c = weak.lock()) c->Shutdown();
    }
    tasks.swap(state_->tasks);
  }
  for (auto& t : tasks) t.thread.join();
}

rt::Error UIServer::Run() { return core_->Run(); }

uint16_t UIServer::Port() const { return core_->port(); }

rt::Error UIServer::Stop(const rt::Context&) {
  if (auto err = core_->Stop()) return rt::Errorf("uds stop: %w", err);
  return {};
}

// Runs on the accept task.
void UIServer::Accepted(std::shared_ptr<Conn> conn) {
  std::list<UIServerState::Task> finished;
  {
    std::lock_guard lk(state_->mu);
    finished = state_->TakeFinished();
    if (state_->open.size() >= opts_.ui_max_conns) {
      // Closed at once (the last reference goes): a flood of idle connections must not take the
      // descriptors that the rest of the agent needs.
      if (!state_->refusing) {
        state_->refusing = true;
        LogClientCaused(&state_->log_budget, text::kUI.suppressed, logging::Level::Error,
                        rt::Sprintf(text::kUIConnLimit, opts_.ui_max_conns));
      }
      conn.reset();
    } else {
      state_->refusing = false;
      state_->open[conn->id()] = conn;
      auto done = std::make_shared<std::atomic<bool>>(false);
      rt::Result<std::thread> thread = rt::Errorf("thread start: not started");
      try {
        thread = opts_.start_thread([this, conn, done] {
          Serve(conn);
          {
            std::lock_guard lk(state_->mu);
            state_->open.erase(conn->id());
          }
          done->store(true);
        });
      } catch (const std::exception& e) {
        thread = rt::Errorf("thread start: %s", e.what());
      }
      if (thread) {
        state_->tasks.push_back(UIServerState::Task{std::move(*thread), done});
      } else {
        state_->open.erase(conn->id());
        LogClientCaused(&state_->log_budget, text::kUI.suppressed, logging::Level::Error,
                        rt::Sprintf(text::kUITaskStartError, thread.error()));
      }
    }
  }
  for (auto& t : finished) t.thread.join();
}

void UIServer::Serve(const std::shared_ptr<Conn>& conn) {
  bool subscribed = false;
  LineServeOptions lo;
  lo.buffer_size = kLineBuffer;
  lo.texts = &text::kUI;
  lo.dump_req = opts_.dump_req;
  lo.dump_resp = opts_.dump_resp;
  lo.write_timeout = opts_.write_timeout;
  lo.max_invalid_lines = opts_.max_invalid_lines;
  lo.log_budget = &state_->log_budget;
  const auto idle = opts_.ui_idle_limit;
  lo.line_limit = [&subscribed, idle]() -> std::optional<std::chrono::milliseconds> {
    if (subscribed) return std::nullopt;
    return idle;
  };
  ServeLines(*conn, lo, [&](const std::string& line) {
    LineResult r;
    auto req = jsonx::Decode<ui::KaltoRequest>(line);
    if (!req) {
      r.kind = LineResult::Kind::kInvalid;
      r.err = req.error();
      return r;
    }
    // A request without its own number gets a label with one drawn at random; the request itself
    // reaches the processor as it came.
    const uint32_t end_id =
        req->EndID != 0 ? req->EndID : static_cast<uint32_t>(rt::RandInt63() >> 31);
    auto label = common::MsgCtxFromEndID(end_id);
    r.label = label->MsgLabel;
    auto [ctx, cancel] = rt::WithCancel(common::WithMsgCtx(rt::Context(), label));
    auto ev = processor_->ProcessUIServerMessage(ctx, conn, *req);
    cancel();
    if (!ev) {
      r.kind = LineResult::Kind::kFailed;
      r.err = ev.error();
    } else if (ev->has_value()) {
      // The processor subscribes a connection when it answers its subscribe request.
      if (req->Type == ui::RequestTypeSubscribe) subscribed = true;
      r.kind = LineResult::Kind::kReply;
      r.reply = (*ev)->String();
    }
    return r;
  });
  try {
    processor_->HandleUIClientDisconnect(rt::Context(), conn);
  } catch (const std::exception& e) {
    logging::Errorf(text::kUI.task_error, LogSafe(e.what()));
  }
  conn->Shutdown();
}

}  // namespace tcp
