/*
 * Receives and sends many datagrams per system call on the socket of a UDPConn. Recv asks the
 * kernel without blocking and, once nothing is waiting and any spin time is used up, sleeps in
 * poll on the socket and the wake descriptor; Message then slices what the last Recv stored. Send
 * cuts its input into parts of at most max_ datagrams, has Build fold equal-sized runs into GSO
 * messages, and resumes after partial sends. A refused GSO send clears gso_ for good, and the
 * remainder is built again unmerged.
 */
#include "tunnel/common/sock/batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tunnel::common::sock {

namespace {

// Sized for the int that UDP_GRO delivers; the writer's uint16_t segment size fits in it too.
constexpr size_t kCtrl = CMSG_SPACE(sizeof(int));
// The kernel splits a GSO send into at most this many datagrams, and the whole must fit one
// IP packet's worth of UDP payload.
constexpr size_t kMaxGsoSegs = 64;
constexpr size_t kMaxGsoBytes = 65000;
// Room in the kernel for a burst of a few hundred packets each way.
constexpr int kSockBuf = 4 << 20;

// The force option may exceed the system limit but needs a privilege; the plain one is capped
// instead. A failure of both is ignored, since a smaller buffer still works.
void GrowBuffer(int fd, int opt, int force) {
  if (setsockopt(fd, SOL_SOCKET, force, &kSockBuf, sizeof(kSockBuf)) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &kSockBuf, sizeof(kSockBuf));
  }
}

}  // namespace

UDPBatchReader::UDPBatchReader(UDPConn& conn, size_t buffers, size_t bufSize, bool gro,
                               std::chrono::microseconds spin)
    : conn_(conn),
      bufSize_(bufSize),
      spin_(spin),
      mem_(new uint8_t[buffers * bufSize]),
      msgs_(buffers),
      iov_(buffers),
      ctrl_(buffers * kCtrl),
      seg_(buffers) {
  GrowBuffer(conn_.fd_, SO_RCVBUF, SO_RCVBUFFORCE);
  if (gro) {
    int one = 1;
    gro_ = setsockopt(conn_.fd_, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  }
}

rt::Result<size_t> UDPBatchReader::Recv() {
  const size_t n = msgs_.size();
  std::optional<std::chrono::steady_clock::time_point> spinUntil;
  for (;;) {
    for (size_t i = 0; i < n; ++i) {
      iov_[i] = {mem_.get() + i * bufSize_, bufSize_};
      msghdr& h = msgs_[i].msg_hdr;
      // Reset on every attempt, because recvmmsg overwrites lengths and flags in the headers it
      // fills.
      h = {};
      h.msg_iov = &iov_[i];
      h.msg_iovlen = 1;
      if (gro_) {
        h.msg_control = ctrl_.data() + i * kCtrl;
        h.msg_controllen = kCtrl;
      }
    }
    int got = recvmmsg(conn_.fd_, msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      // A steady stream would never reach the poll below, so a wake must be noticed here; the
      // datagrams just read are dropped.
      if (conn_.woken_.load(std::memory_order_relaxed)) return ErrClosed();
      for (int i = 0; i < got; ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        size_t len = std::min<size_t>(msgs_[i].msg_len, bufSize_);
        // Without a GRO control message this is one datagram. Merged datagrams of 1400, 1400 and
        // 900 bytes arrive with len 3700 and s 1400.
        seg_[i] = len;
        for (cmsghdr* c = gro_ ? CMSG_FIRSTHDR(&h) : nullptr; c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int s = 0;
            std::memcpy(&s, CMSG_DATA(c), sizeof(s));
            if (s > 0) seg_[i] = static_cast<size_t>(s);
          }
        }
        msgs_[i].msg_len = static_cast<unsigned>(len);
      }
      return static_cast<size_t>(got);
    }
    int e = errno;
    if (got == 0 || e == EINTR) continue;
    if (IsICMPError(e)) {
      conn_.icmpError(true, "recvmmsg", e);
      continue;
    }
    if (e != EAGAIN) {
      return rt::Errorf("read udp %s: %w", conn_.local_.String(), rt::OsError("recvmmsg", e));
    }
    if (spin_.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      // Fixed at the first empty read, so wake-ups that bring nothing do not restart the spin.
      if (!spinUntil) spinUntil = now + spin_;
      if (now < *spinUntil) {
        if (conn_.woken_.load(std::memory_order_relaxed)) return ErrClosed();
        continue;
      }
    }
    // No timeout is needed: a pending ICMP error also wakes the poll, and the next recvmmsg
    // collects it.
    pollfd p[2] = {{conn_.fd_, POLLIN, 0}, {conn_.wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      return rt::Errorf("read udp %s: %w", conn_.local_.String(), rt::OsError("poll", errno));
    }
    if (p[1].revents) return ErrClosed();
  }
}

std::span<uint8_t> UDPBatchReader::Message(size_t i, size_t* segSize) {
  *segSize = seg_[i];
  return {mem_.get() + i * bufSize_, msgs_[i].msg_len};
}

UDPBatchWriter::UDPBatchWriter(UDPConn& conn, size_t maxDatagrams, bool gso)
    : conn_(conn),
      max_(maxDatagrams),
      msgs_(maxDatagrams),
      iov_(maxDatagrams),
      ctrl_(maxDatagrams * kCtrl),
      first_(maxDatagrams) {
  GrowBuffer(conn_.fd_, SO_SNDBUF, SO_SNDBUFFORCE);
  if (gso) {
    // Reading the option tests for kernel support without changing the socket.
    int v = 0;
    socklen_t l = sizeof(v);
    gso_ = getsockopt(conn_.fd_, IPPROTO_UDP, UDP_SEGMENT, &v, &l) == 0;
  }
}

// One message per run of equal-sized datagrams (a shorter last one ends a run) with GSO, else
// one per datagram. Returns the number of messages.
size_t UDPBatchWriter::Build(std::span<const std::span<const uint8_t>> d) {
  size_t m = 0;
  for (size_t i = 0; i < d.size();) {
    iov_[i] = {const_cast<uint8_t*>(d[i].data()), d[i].size()};
    size_t j = i + 1, bytes = d[i].size();
    if (gso_) {
      // Sizes 1400, 1400, 900, 1200, 1200 make two messages: 900 joins the first but closes it,
      // since d[j - 1] no longer matches d[i]. A hundred datagrams of 1000 bytes split into 64 and
      // 36.
      while (j < d.size() && j - i < kMaxGsoSegs && d[j].size() <= d[i].size() &&
             bytes + d[j].size() <= kMaxGsoBytes && d[j - 1].size() == d[i].size()) {
        iov_[j] = {const_cast<uint8_t*>(d[j].data()), d[j].size()};
        bytes += d[j].size();
        ++j;
      }
    }
    msghdr& h = msgs_[m].msg_hdr;
    h = {};
    h.msg_iov = &iov_[i];
    h.msg_iovlen = j - i;
    if (j - i > 1) {
      h.msg_control = ctrl_.data() + m * kCtrl;
      h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = static_cast<uint16_t>(d[i].size());
      std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    }
    first_[m++] = i;
    i = j;
  }
  return m;
}

rt::Error UDPBatchWriter::Send(std::span<const std::span<const uint8_t>> d) {
  rt::Error first;
  while (!d.empty()) {
    auto part = d.first(std::min(d.size(), max_));
    const size_t m = Build(part);
    size_t done = 0;
    UDPConn::PendingICMP pending;  // of the message at `done`
    bool rebuilt = false;
    while (done < m) {
      int n =
          sendmmsg(conn_.fd_, msgs_.data() + done, static_cast<unsigned>(m - done), MSG_NOSIGNAL);
      if (n > 0) {
        conn_.icmpSent(pending, "sendmmsg");
        done += static_cast<size_t>(n);
        continue;
      }
      // sendmmsg reports an error only when its first message fails, so the errno concerns the one
      // at `done`.
      int e = errno;
      if (e == EINTR || pending.Retry(e)) continue;
      if ((e == EIO || e == EINVAL) && gso_ && msgs_[done].msg_hdr.msg_iovlen > 1) {
        // The route's device cannot finish a GSO send, or a segment exceeds the path's MTU:
        // the rest goes one datagram per message.
        gso_ = false;
        // Datagrams already sent are left out: with first_ {0, 3} and done 1, the part restarts at
        // datagram 3.
        part = part.subspan(first_[done]);
        rebuilt = true;
        break;
      }
      if (e == EAGAIN || e == ENOBUFS) {
        if (conn_.woken_.load()) return ErrClosed();
        pollfd p[2] = {{conn_.fd_, POLLOUT, 0}, {conn_.wake_fd_, POLLIN, 0}};
        // The one-second limit leads to another try even if no event comes.
        int rc = poll(p, 2, 1000);
        if (rc > 0 && p[1].revents) return ErrClosed();
        continue;
      }
      if (!first) {
        first = rt::Errorf("write udp %s: %w", conn_.local_.String(), rt::OsError("sendmmsg", e));
      }
      pending = {};
      ++done;  // that message is lost; the others still go
    }
    if (rebuilt) {
      d = d.subspan(static_cast<size_t>(part.data() - d.data()));
      continue;
    }
    d = d.subspan(part.size());
  }
  return first;
}

}  // namespace tunnel::common::sock
