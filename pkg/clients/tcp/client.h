// The command-line utility's side of the CLI channel: one request line out, one answer line back,
// over a fresh loopback connection.
//
// Thread-safety: a Client holds only its address and options; calls are independent.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/common/message/message.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace tcpclient {

struct ClientOptions {
  std::chrono::milliseconds write_timeout{10'000};
  // Longer than the controller request's 20 s limit, so the agent's own answer arrives first.
  std::chrono::milliseconds read_timeout{22'000};
  size_t max_line = 64 * 1024;
  // Asked about the peer once connected, before anything is written; an error closes the
  // connection unused. None when empty.
  std::function<rt::Error(const netaddr::AddrPort& peer)> check_peer;
};

class Client {
 public:
  explicit Client(std::string addr, ClientOptions opts = {})
      : addr_(std::move(addr)), opts_(opts) {}

  // Sends `data` and a line end; returns the answer line without its end. A peer that closes
  // after a partial line gives that partial line; one that closes at once gives "".
  // Errors: "tcp dial: %w", "peer check: %w", "req write: %w", and read failures as the socket
  // layer words them.
  rt::Result<std::string> SendReceiveWithLineEnd(const rt::Context& ctx, std::string_view data);

  // Encodes `req`, exchanges one line and decodes the answer.
  // Errors: "send-receive data: %w", "json unmarshal: %w".
  template <typename Req, typename Resp>
  rt::Result<Resp> SendReceiveJson(const rt::Context& ctx, const Req& req) {
    auto line = SendReceiveWithLineEnd(ctx, jsonx::Encode(req));
    if (!line) return rt::Errorf("send-receive data: %w", line.error());
    auto resp = jsonx::Decode<Resp>(*line);
    if (!resp) return rt::Errorf("json unmarshal: %w", resp.error());
    return resp;
  }

 private:
  std::string addr_;
  ClientOptions opts_;
};

class AgentClient {
 public:
  explicit AgentClient(Client client) : client_(std::move(client)) {}
  // "send-receive json request: %w" around the transport's errors.
  rt::Result<message::Response> SendReceiveAgentRequest(const rt::Context& ctx,
                                                        const message::Request& req);

 private:
  Client client_;
};

}  // namespace tcpclient
