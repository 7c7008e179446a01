#include "pkg/server/tcp/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/common/msgctx.h"
#include "pkg/log/log.h"
#include "pkg/rt/process.h"
#include "pkg/rt/task.h"
#include "pkg/server/tcp/line_reader.h"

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
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // Only a shortage of memory gets here; the channel must not end quietly on it.
        if (errno != EINTR) PauseBeforeRetry();
        continue;
      }
      if (stopped_) return;
      if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        handler_(std::make_shared<Conn>(fd), wake_fd_);
        continue;
      }
      int e = errno;
      if (stopped_) return;
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      if (Transient(e)) {
        // Out of descriptors or memory is not a reason to give up the channel for good.
        PauseBeforeRetry();
        continue;
      }
      logging::Errorf("TCP Server Listen Error: [%s]", rt::OsError("accept tcp", addr_, e));
      if (opts_.on_fatal_accept) {
        opts_.on_fatal_accept();
      } else {
        rt::Exit(1);
      }
      return;
    }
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

namespace {

bool IsSecretKey(std::string_view key) {
  auto eq = [&](std::string_view want) {
    if (key.size() != want.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
    }
    return true;
  };
  return eq("password") || eq("hash");
}

// The end of the JSON string that starts at `open` (a quote), or npos.
size_t StringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Masks secrets in a parsed line, where keys are compared after JSON unescaping, so that
// "pass\u0077ord" is caught as well.
void MaskTree(jsonx::Json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (IsSecretKey(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        value = "*****";
      } else {
        MaskTree(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskTree(v);
  }
}

// The fallback for lines that are not JSON: a scan of the raw text.
std::string MaskRaw(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      out.push_back(line[i++]);
      continue;
    }
    size_t end = StringEnd(line, i);
    if (end == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    std::string_view key = line.substr(i + 1, end - i - 1);
    out.append(line.substr(i, end - i + 1));
    i = end + 1;
    size_t j = i;
    while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (!IsSecretKey(key) || j >= line.size() || line[j] != ':') continue;
    ++j;
    while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j >= line.size() || line[j] != '"') continue;
    size_t vend = StringEnd(line, j);
    out.append(line.substr(i, j - i + 1));
    if (vend == std::string_view::npos) {
      out.append("*****");
      return out;
    }
    if (vend > j + 1) out.append("*****");
    out.push_back('"');
    i = vend + 1;
  }
  return out;
}
}  // namespace

std::string MaskSecrets(std::string_view line) {
  if (auto tree = jsonx::Parse(line)) {
    MaskTree(*tree);
    return jsonx::Dump(*tree);
  }
  return MaskRaw(line);
}

// --- CLI server ---------------------------------------------------------------------------

AgentServer::AgentServer(std::string addr, AgentServerMessageProcessor* processor,
                         ServerOptions opts)
    : processor_(processor), opts_(std::move(opts)) {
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
  LineReader reader(conn->fd(), kLineBuffer, wake_fd);
  for (;;) {
    auto line = reader.ReadLine(opts_.cli_idle_limit);
    if (!line) {
      const rt::Error& err = line.error();
      if (!rt::IsAny(err, {ErrPeerClosed(), ErrReadStopped()})) {
        logging::Errorf("Agent Server Conn Read Error:[%s]", err);
      }
      break;
    }
    const std::string masked = MaskSecrets(*line);
    if (opts_.dump_req) logging::Infof("Agent Server Req:[%s]", masked);

    auto req = jsonx::Decode<message::Request>(*line);
    if (!req) {
      logging::Errorf("Agent Server Request Unmarshal Error:[%s] Req:[%s]", req.error(), masked);
      continue;
    }
    auto [ctx, cancel] =
        rt::WithCancel(common::WithMsgCtx(rt::Context(), common::MsgCtxFromEndID(req->EndID)));
    auto resp = processor_->ProcessAgentServerMessage(ctx, *req);
    cancel();
    if (!resp) {
      logging::Errorf("Agent Server Message Process Error:[%s] Req:[%s]", resp.error(), masked);
      continue;
    }
    if (!resp->has_value()) continue;
    std::string json = jsonx::Encode(**resp);
    if (opts_.dump_resp) logging::Infof("Agent Server Resp:[%s]", json);
    if (auto err = conn->SetWriteDeadline(std::chrono::steady_clock::now() + opts_.write_timeout)) {
      logging::Errorf("Agent Server Set Write Deadline Error:[%s]", err);
      continue;
    }
    json.push_back('\n');
    if (auto err = conn->Write(json)) {
      logging::Errorf("Agent Server Response Write Error:[%s]", err);
    }
  }
  conn->Shutdown();
  {
    std::lock_guard lk(mu_);
    serving_.reset();
  }
  done.Close();
}

// --- UI server ----------------------------------------------------------------------------

// Connections of one UI server, so that destroying the server can end them and join their tasks.
struct UIServerState {
  std::mutex mu;
  std::map<uint64_t, std::weak_ptr<Conn>> open;
  rt::Tasks tasks;
};

UIServer::UIServer(std::string addr, UIServerMessageProcessor* processor, ServerOptions opts)
    : processor_(processor), opts_(std::move(opts)), state_(std::make_unique<UIServerState>()) {
  core_ = std::make_unique<ServerCore>(
      std::move(addr),
      [this](std::shared_ptr<Conn> c, int) {
        {
          std::lock_guard lk(state_->mu);
          state_->open[c->id()] = c;
        }
        state_->tasks.Go([this, c] {
          Serve(c);
          std::lock_guard lk(state_->mu);
          state_->open.erase(c->id());
        });
      },
      opts_);
}

UIServer::~UIServer() {
  core_.reset();  // no new connections from here on
  {
    std::lock_guard lk(state_->mu);
    for (auto& [id, weak] : state_->open) {
      if (auto c = weak.lock()) c->Shutdown();
    }
  }
  state_->tasks.Wait();
}

rt::Error UIServer::Run() { return core_->Run(); }

uint16_t UIServer::Port() const { return core_->port(); }

rt::Error UIServer::Stop(const rt::Context&) {
  if (auto err = core_->Stop()) return rt::Errorf("uds stop: %w", err);
  return {};
}

void UIServer::Serve(const std::shared_ptr<Conn>& conn) {
  LineReader reader(conn->fd(), kLineBuffer);
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      if (!rt::Is(line.error(), ErrPeerClosed()) && !conn->IsShutdown()) {
        logging::Errorf("UI Server Conn Read Error:[%s]", line.error());
      }
      break;
    }
    const std::string masked = MaskSecrets(*line);
    if (opts_.dump_req) logging::Infof("UI Server Req:[%s]", masked);

    auto req = jsonx::Decode<ui::KaltoRequest>(*line);
    if (!req) {
      logging::Errorf("UI Server Request Unmarshal Error:[%s] Req:[%s]", req.error(), masked);
      continue;
    }
    // A request without its own number gets a label with one drawn at random; the request itself
    // reaches the processor as it came.
    const uint32_t end_id =
        req->EndID != 0 ? req->EndID : static_cast<uint32_t>(rt::RandInt63() >> 31);
    auto label = common::MsgCtxFromEndID(end_id);
    auto [ctx, cancel] = rt::WithCancel(common::WithMsgCtx(rt::Context(), label));
    auto ev = processor_->ProcessUIServerMessage(ctx, conn, *req);
    cancel();
    if (!ev) {
      logging::Errorf("%s UI Server Message Process Error:[%s] Req:[%s]", label->MsgLabel,
                      ev.error(), masked);
      continue;
    }
    if (!ev->has_value()) continue;
    std::string json = (*ev)->String();
    if (opts_.dump_resp) logging::Infof("%s UI Server Resp:[%s]", label->MsgLabel, json);
    if (auto err = conn->SetWriteDeadline(std::chrono::steady_clock::now() + opts_.write_timeout)) {
      logging::Errorf("%s UI Server Set Write Deadline Error:[%s]", label->MsgLabel, err);
      continue;
    }
    json.push_back('\n');
    if (auto err = conn->Write(json)) {
      logging::Errorf("%s UI Server Response Write Error:[%s]", label->MsgLabel, err);
    }
  }
  processor_->HandleUIClientDisconnect(rt::Context(), conn);
  conn->Shutdown();
}

}  // namespace tcp
