#include "tunnel/network/netlink.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cstring>

namespace tunnel::network::nl {

namespace {
// Large enough for any dump chunk the kernel sends (it sizes them by the reader's buffer, up to
// 32 KiB); a smaller buffer would truncate messages.
constexpr size_t kRxSize = 64 * 1024;
constexpr size_t kTxSize = 8192;
// Attempts of a dump that keeps being interrupted by changes of the table.
constexpr int kDumpAttempts = 5;

// One datagram that the kernel sent: any process may send to a netlink port, and what others
// send is passed over. -1 with errno as recvmsg sets it, or ENOSPC for a truncated datagram.
ssize_t RecvFromKernel(int fd, std::vector<char>& buf, int flags) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &msg, flags);
    if (n < 0) return n;
    if (from.nl_pid != 0) continue;
    if (msg.msg_flags & MSG_TRUNC) {
      errno = ENOSPC;
      return -1;
    }
    return n;
  }
}
}  // namespace

NlMsg::NlMsg(uint16_t type, uint16_t flags) : buf_(kTxSize, 0) {
  nlh_ = mnl_nlmsg_put_header(buf_.data());
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = flags;
}

void NlMsg::PutAddr(uint16_t type, const netaddr::Addr& a) {
  std::vector<uint8_t> b = a.AsSlice();
  mnl_attr_put(nlh_, type, b.size(), b.data());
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

int HandleReplies(const void* data, size_t len, unsigned seq, unsigned portid,
                  const std::function<void(const nlmsghdr*)>& on_reply, bool& interrupted) {
  const auto* nlh = static_cast<const nlmsghdr*>(data);
  int left = static_cast<int>(len);
  for (; left > 0; nlh = mnl_nlmsg_next(nlh, &left)) {
    if (!mnl_nlmsg_ok(nlh, left)) return -EBADMSG;
    // What is left of an earlier request that ended on an error is not this request's answer.
    if (nlh->nlmsg_seq != seq || nlh->nlmsg_pid != portid) continue;
    if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
    switch (nlh->nlmsg_type) {
      case NLMSG_NOOP:
      case NLMSG_OVERRUN:
        break;
      case NLMSG_ERROR: {
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return -EBADMSG;
        const int err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
        if (err == 0) return 1;  // the acknowledgement
        return err < 0 ? err : -err;
      }
      case NLMSG_DONE: {
        // A dump that failed part-way ends with the failure here, after a partial table.
        if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(int)) {
          int err;
          std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof(err));
          if (err < 0) return err;
        }
        return interrupted ? -EINTR : 1;
      }
      default:
        if (on_reply) on_reply(nlh);
    }
  }
  return 0;
}

rt::Error NlSocket::Call(std::string_view op, NlMsg& msg,
                         const std::function<void(const nlmsghdr*)>& on_reply) {
  nlmsghdr* nlh = msg.hdr();
  nlh->nlmsg_seq = ++seq_;
  nlh->nlmsg_flags |= NLM_F_REQUEST;
  // A get or change ends with the acknowledgement, a dump with its end: either way nothing of
  // this request is left unread on the socket for the next one.
  if (!(nlh->nlmsg_flags & NLM_F_DUMP)) nlh->nlmsg_flags |= NLM_F_ACK;
  const unsigned portid = mnl_socket_get_portid(s_);
  if (mnl_socket_sendto(s_, nlh, nlh->nlmsg_len) < 0) return rt::OsError(op, errno);
  bool interrupted = false;
  for (;;) {
    ssize_t n = RecvFromKernel(fd(), rx_, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::OsError(op, errno);
    }
    int r = HandleReplies(rx_.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, on_reply,
                          interrupted);
    if (r < 0) return rt::OsError(op, -r);
    if (r > 0) return {};
  }
}

rt::Error NlSocket::Dump(std::string_view op, NlMsg& msg, const std::function<void()>& restart,
                         const std::function<void(const nlmsghdr*)>& on_reply) {
  rt::Error err;
  for (int i = 0; i < kDumpAttempts; ++i) {
    if (i > 0) restart();
    err = Call(op, msg, on_reply);
    if (rt::Errno(err) != EINTR) return err;
  }
  return err;
}

rt::Error NlSocket::Drain(const std::function<void(const nlmsghdr*)>& on_msg) {
  for (;;) {
    ssize_t n = RecvFromKernel(fd(), rx_, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return rt::OsError("netlink recv", errno);
    }
    // Notifications carry the sequence number and port of whatever request caused them.
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rx_.data()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type >= NLMSG_MIN_TYPE && on_msg) on_msg(nlh);
    }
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
