// rtnetlink plumbing shared by the Linux host, the TUN adapter and the change watchers.
//
// A `NlSocket` is one NETLINK_ROUTE socket. `Call` sends one request and hands every reply
// message to a callback until the kernel's acknowledgement or the end of a dump; a kernel error
// comes back as an rt::OsError carrying the kernel's errno, so callers can tell EEXIST or ESRCH
// from real failures. `Dump` reads a table again when the kernel marks the dump as interrupted.
// `NlMsg` builds one request in its own buffer.
//
// Only datagrams from the kernel are read: any process may send to a netlink port.
//
// Thread-safety: a socket is used by one thread at a time; open one per operation or per watcher.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"

namespace tunnel::network::nl {

// One request under construction: a netlink header plus the family header of type H.
class NlMsg {
 public:
  NlMsg(uint16_t type, uint16_t flags);
  nlmsghdr* hdr() { return nlh_; }
  template <typename H>
  H* Extra() {
    if (extra_ == nullptr) extra_ = mnl_nlmsg_put_extra_header(nlh_, sizeof(H));
    return static_cast<H*>(extra_);
  }
  // An address attribute: 4 bytes for IPv4, 16 for IPv6.
  void PutAddr(uint16_t type, const netaddr::Addr& a);

 private:
  std::vector<char> buf_;
  nlmsghdr* nlh_;
  void* extra_ = nullptr;
};

class NlSocket {
 public:
  // `groups` is the RTMGRP_* bit set to listen to (0 for a plain request socket).
  static rt::Result<std::unique_ptr<NlSocket>> Open(unsigned groups = 0);
  ~NlSocket();
  NlSocket(const NlSocket&) = delete;
  NlSocket& operator=(const NlSocket&) = delete;

  // Sends `msg` and processes replies until the end of a dump or, for any other request, the
  // kernel's acknowledgement (asked for here), so every reply and error is read before it
  // returns. `op` names the operation in errors. An interrupted dump is read to its end and
  // then reported as EINTR.
  rt::Error Call(std::string_view op, NlMsg& msg,
                 const std::function<void(const nlmsghdr*)>& on_reply = {});
  // A dump (`msg` has NLM_F_DUMP) that is started again, a few times at most, while the kernel
  // reports it interrupted by a change of the table; `restart` drops what the previous attempt
  // handed over.
  rt::Error Dump(std::string_view op, NlMsg& msg, const std::function<void()>& restart,
                 const std::function<void(const nlmsghdr*)>& on_reply);

  // For watchers: reads whatever the kernel queued (non-blocking) and hands each message to
  // `on_msg`. Returns the errno-carrying error of a failed read (ENOBUFS when the kernel dropped
  // events, ENOSPC for a truncated one); EAGAIN is not an error.
  rt::Error Drain(const std::function<void(const nlmsghdr*)>& on_msg);

  int fd() const;

 private:
  explicit NlSocket(mnl_socket* s);
  mnl_socket* s_;
  unsigned seq_;
  std::vector<char> rx_;
};

// One received datagram of replies to request `seq` of port `portid`: hands each reply message to
// `on_reply` and returns 1 once the reply is complete (the acknowledgement, the end of a dump),
// 0 while more is to come, or a negative errno: the kernel's error, the error that ends a dump
// that failed part-way, EBADMSG for a malformed datagram, EINTR at the end of a dump during which
// the kernel marked it interrupted (`interrupted` carries that across datagrams). Messages of
// another request or port are passed over.
int HandleReplies(const void* data, size_t len, unsigned seq, unsigned portid,
                  const std::function<void(const nlmsghdr*)>& on_reply, bool& interrupted);

// Attribute table of one message: index = attribute type, value = nullptr when absent.
std::vector<const nlattr*> ParseAttrs(const nlmsghdr* nlh, size_t family_hdr_len, int max_type);
std::vector<const nlattr*> ParseNested(const nlattr* nest, int max_type);

}  // namespace tunnel::network::nl
