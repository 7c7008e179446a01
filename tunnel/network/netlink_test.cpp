// How replies to one rtnetlink request are read, over datagrams built by hand.

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tunnel/network/netlink.h"
#include "tunnel/network/netns_test_util.h"

namespace tunnel::network::nl {
namespace {

// Builds netlink datagrams in memory, feeds them to HandleReplies, and checks its return value,
// the number of messages handed to the callback and the interruption flag. Messages carry kSeq and
// kPort by default, the same pair Handle passes as the expected one, so a test makes a message
// foreign by overriding either. The last test instead opens a real socket in a namespace of its
// own and sends it a hand-built datagram from a second socket.
constexpr unsigned kSeq = 41, kPort = 1234;

// A datagram of several netlink messages.
class Datagram {
 public:
  // A message of `type` answering (`seq`, `port`); `payload` is an errno for NLMSG_ERROR and
  // NLMSG_DONE.
  Datagram& Add(uint16_t type, uint16_t flags = NLM_F_MULTI, int payload = 0, unsigned seq = kSeq,
                unsigned port = kPort) {
    // An offset is kept rather than a pointer, because growing the vector may move the earlier
    // messages.
    const size_t at = buf_.size();
    buf_.resize(at + 256);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + at);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = port;
    if (type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
      e->error = payload;
    } else if (type == NLMSG_DONE) {
      std::memcpy(mnl_nlmsg_put_extra_header(nlh, sizeof(int)), &payload, sizeof(int));
    } else {
      mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg));
    }
    // Gives back the unused scratch space so the next message starts right behind this one. A
    // route message is 16 bytes of header plus 12 of rtmsg, so 256 bytes shrink to 28.
    buf_.resize(at + MNL_ALIGN(nlh->nlmsg_len));
    return *this;
  }
  // The reference lasts only as long as the Datagram; tests that start from a temporary copy the
  // bytes within the same statement.
  std::vector<char>& bytes() { return buf_; }

 private:
  std::vector<char> buf_;
};

struct Outcome {
  // 0 while more datagrams are to be read, 1 at the end of a dump or an acknowledgement, a
  // negative errno on failure.
  int result;
  int replies;  // messages handed to the callback
  // Goes in as the state left by earlier datagrams and comes out updated.
  bool interrupted;
};

Outcome Handle(std::vector<char>& bytes, bool interrupted_before = false) {
  Outcome o{0, 0, interrupted_before};
  o.result = HandleReplies(
      bytes.data(), bytes.size(), kSeq, kPort, [&](const nlmsghdr*) { ++o.replies; },
      o.interrupted);
  return o;
}

TEST(NetlinkRepliesTest, EndsErrorsAndForeignMessages) {
  struct Case {
    const char* name;
    Datagram d;
    int result;
    int replies;
  } cases[] = {
      {"a chunk of a dump", Datagram().Add(RTM_NEWROUTE).Add(RTM_NEWROUTE), 0, 2},
      {"the end of a dump", Datagram().Add(RTM_NEWROUTE).Add(NLMSG_DONE), 1, 1},
      // The table is incomplete: the listing must fail rather than look whole.
      {"a dump that failed part-way",
       Datagram().Add(RTM_NEWROUTE).Add(NLMSG_DONE, NLM_F_MULTI, -EMSGSIZE), -EMSGSIZE, 1},
      {"the acknowledgement", Datagram().Add(NLMSG_ERROR, 0, 0), 1, 0},
      {"a reply, then the acknowledgement", Datagram().Add(RTM_NEWROUTE, 0).Add(NLMSG_ERROR, 0, 0),
       1, 1},
      {"a kernel error", Datagram().Add(NLMSG_ERROR, 0, -EEXIST), -EEXIST, 0},
      // Another sender's message must not end the call, least of all as "no such route".
      {"another port's message",
       Datagram().Add(NLMSG_ERROR, 0, -ESRCH, kSeq, 99).Add(RTM_NEWROUTE, 0, 0, kSeq, 99), 0, 0},
      {"an earlier request's answer", Datagram().Add(NLMSG_ERROR, 0, -ENOENT, kSeq - 1), 0, 0},
  };
  for (auto& c : cases) {
    Outcome o = Handle(c.d.bytes());
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.replies, c.replies) << c.name;
  }
}

TEST(NetlinkRepliesTest, InterruptedDumpIsReadToItsEndThenReported) {
  Datagram first;
  first.Add(RTM_NEWROUTE).Add(RTM_NEWROUTE, NLM_F_MULTI | NLM_F_DUMP_INTR);
  Outcome o = Handle(first.bytes());
  EXPECT_EQ(o.result, 0) << "the rest of the dump is still to be read";
  EXPECT_TRUE(o.interrupted);
  Datagram last;
  last.Add(NLMSG_DONE);
  // NLMSG_DONE alone would give 1; the flag carried over from the first datagram turns it into
  // -EINTR.
  EXPECT_EQ(Handle(last.bytes(), o.interrupted).result, -EINTR);
}

TEST(NetlinkRepliesTest, MalformedDatagramIsAnError) {
  Datagram d;
  d.Add(RTM_NEWROUTE);
  // Leaves 24 bytes while the header still announces 28.
  std::vector<char> cut(d.bytes().begin(), d.bytes().end() - 4);
  EXPECT_EQ(Handle(cut).result, -EBADMSG);
  std::vector<char> short_error = Datagram().Add(NLMSG_ERROR, 0, -EPERM).bytes();
  // The length of 18 covers the header and only two bytes of the four-byte error code. The buffer
  // is then cut to the aligned 20, so the message itself fits and just its body is too short.
  reinterpret_cast<nlmsghdr*>(short_error.data())->nlmsg_len = sizeof(nlmsghdr) + 2;
  short_error.resize(MNL_ALIGN(sizeof(nlmsghdr) + 2));
  EXPECT_EQ(Handle(short_error).result, -EBADMSG);
}

// Any process may send to a netlink port: only what the kernel sends is read.
TEST(NetlinkSocketTest, DatagramsFromOtherProcessesArePassedOver) {
  testing::TestNetns ns;
  ZELT_REQUIRE_NETNS(ns);
  ns.Run([&] {
    auto watch = NlSocket::Open(RTMGRP_LINK);
    ASSERT_TRUE(watch) << watch.error().text();
    sockaddr_nl to{};
    socklen_t len = sizeof(to);
    // The kernel chose the socket's port, so it is read back to serve as the destination.
    ASSERT_EQ(getsockname((*watch)->fd(), reinterpret_cast<sockaddr*>(&to), &len), 0);
    int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    // Sequence 0 and port 0 make the header look like a kernel notification, so the header cannot
    // give the sender away.
    std::vector<char> forged = Datagram().Add(RTM_NEWLINK, 0, 0, 0, 0).bytes();
    ASSERT_EQ(sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(forged.size()));
    close(forger);

    int seen = 0;
    EXPECT_FALSE((*watch)->Drain([&](const nlmsghdr*) { ++seen; }));
    EXPECT_EQ(seen, 0) << "a forged notification was taken for the kernel's";
    // The kernel's own still come through.
    ASSERT_EQ(ns.Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}).status, 0);
    // Ip waits for the command to exit, so the link already exists when Drain runs. Other message
    // types are not counted, and one veth pair may cause several RTM_NEWLINK messages, hence the
    // lower bound.
    EXPECT_FALSE(
        (*watch)->Drain([&](const nlmsghdr* nlh) { seen += nlh->nlmsg_type == RTM_NEWLINK; }));
    EXPECT_GE(seen, 1);
  });
}

}  // namespace
}  // namespace tunnel::network::nl
