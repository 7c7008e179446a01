#include "tunnel/network/netlink.h"

#include <errno.h>
#include <sys/socket.h>
#include <time.h>

namespace tunnel::network::nl {

namespace {
// Large enough for any dump chunk the kernel sends (it sizes them by the reader's buffer, up to
// 32 KiB); a smaller buffer would truncate messages.
constexpr size_t kRxSize = 64 * 1024;
constexpr size_t kTxSize = 8192;

struct CallState {
  const std::function<void(const nlmsghdr*)>* cb;
};

int DataCb(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<CallState*>(data);
  if (st->cb != nullptr && *st->cb) (*st->cb)(nlh);
  return MNL_CB_OK;
}
}  // namespace

NlMsg::NlMsg(uint16_t type, uint16_t flags) : buf_(kTxSize, 0) {
  nlh_ = mnl_nlmsg_put_header(buf_.data());
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = flags;
}

rt::Result<std::unique_ptr<NlSocket>> NlSocket::Open(unsigned groups) {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0));
  if (s == nullptr) return rt::OsError("netlink socket", errno);
  if (mnl_socket_bind(s, groups, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(s);
    return rt::OsError("netlink bind", e);
  }
  if (groups == 0) {
    // Ask the kernel to check requests strictly, so a get or dump filtered by attributes is
    // answered for exactly what was asked (older kernels ignore the option).
    int one = 1;
    mnl_socket_setsockopt(s, NETLINK_GET_STRICT_CHK, &one, sizeof(one));
  }
  return std::unique_ptr<NlSocket>(new NlSocket(s));
}

NlSocket::NlSocket(mnl_socket* s)
    : s_(s), seq_(static_cast<unsigned>(time(nullptr))), rx_(kRxSize) {}

NlSocket::~NlSocket() { mnl_socket_close(s_); }

int NlSocket::fd() const { return mnl_socket_get_fd(s_); }

rt::Error NlSocket::Call(std::string_view op, NlMsg& msg,
                         const std::function<void(const nlmsghdr*)>& on_reply) {
  nlmsghdr* nlh = msg.hdr();
  nlh->nlmsg_seq = ++seq_;
  nlh->nlmsg_flags |= NLM_F_REQUEST;
  const unsigned portid = mnl_socket_get_portid(s_);
  if (mnl_socket_sendto(s_, nlh, nlh->nlmsg_len) < 0) return rt::OsError(op, errno);
  CallState st{&on_reply};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s_, rx_.data(), rx_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::OsError(op, errno);
    }
    int r = mnl_cb_run(rx_.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, DataCb, &st);
    if (r == MNL_CB_ERROR) return rt::OsError(op, errno);
    if (r == MNL_CB_STOP) return {};
    // A get without NLM_F_ACK or NLM_F_DUMP gets exactly one reply message and nothing more.
    if (!(nlh->nlmsg_flags & (NLM_F_ACK | NLM_F_DUMP))) return {};
  }
}

rt::Error NlSocket::Drain(const std::function<void(const nlmsghdr*)>& on_msg) {
  CallState st{&on_msg};
  for (;;) {
    ssize_t n = recv(fd(), rx_.data(), rx_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return rt::OsError("netlink recv", errno);
    }
    // Notifications carry sequence 0 and port 0; mnl accepts those for any expected values.
    int r = mnl_cb_run(rx_.data(), static_cast<size_t>(n), 0, 0, DataCb, &st);
    if (r == MNL_CB_ERROR) return rt::OsError("netlink notification", errno);
  }
}

namespace {
struct AttrTable {
  std::vector<const nlattr*>* out;
};
int AttrCb(const nlattr* attr, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  const int type = mnl_attr_get_type(attr);
  if (type >= 0 && static_cast<size_t>(type) < t->out->size()) (*t->out)[type] = attr;
  return MNL_CB_OK;
}
}  // namespace

std::vector<const nlattr*> ParseAttrs(const nlmsghdr* nlh, size_t family_hdr_len, int max_type) {
  std::vector<const nlattr*> tb(static_cast<size_t>(max_type) + 1, nullptr);
  AttrTable t{&tb};
  mnl_attr_parse(nlh, static_cast<unsigned>(family_hdr_len), AttrCb, &t);
  return tb;
}

std::vector<const nlattr*> ParseNested(const nlattr* nest, int max_type) {
  std::vector<const nlattr*> tb(static_cast<size_t>(max_type) + 1, nullptr);
  AttrTable t{&tb};
  mnl_attr_parse_nested(nest, AttrCb, &t);
  return tb;
}

}  // namespace tunnel::network::nl
