// Batched datagram I/O on a `UDPConn`, for the tunnel's packet path: many datagrams per system
// call (recvmmsg/sendmmsg), and where the kernel has them, UDP GSO on send (UDP_SEGMENT: a run of
// equal-sized datagrams handed down as one buffer and split by the kernel or the NIC) and UDP GRO
// on receive (UDP_GRO: a run of datagrams from one peer delivered as one buffer with its segment
// size). Each feature is probed on the socket when the reader or writer is made and can be
// switched off by the caller; without them the same calls move one datagram per message.
//
// Errors follow `UDPConn`: an ICMP error never ends a read, and a send that meets one sends that
// message again; after `UDPConn::Wake` a blocked or later call returns `ErrClosed`.
//
// Buffers and threads: a reader owns its receive buffers and a writer its message arrays, all
// made at construction; nothing is allocated per call. One thread uses a reader, one thread a
// writer; the connection must outlive both.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tunnel/common/sock/sock.h"

namespace tunnel::common::sock {

class UDPBatchReader {
 public:
  // `buffers` messages of `bufSize` bytes each per call; `gro` asks for UDP_GRO. `spin`: how long
  // Recv keeps asking before it sleeps, which saves a wake-up when datagrams come in a stream.
  UDPBatchReader(UDPConn& conn, size_t buffers, size_t bufSize, bool gro,
                 std::chrono::microseconds spin = std::chrono::microseconds(0));
  bool GRO() const { return gro_; }

  // Waits for at least one message and returns how many arrived. Errors as UDPConn::Recv.
  rt::Result<size_t> Recv();
  // Message i of the last Recv: its bytes (inside the reader's buffer, free to change in place)
  // and its segment size: every `segSize` bytes a new datagram starts (the last may be
  // shorter); equal to the length when it holds one datagram.
  std::span<uint8_t> Message(size_t i, size_t* segSize);

 private:
  UDPConn& conn_;
  bool gro_ = false;
  size_t bufSize_;
  std::chrono::microseconds spin_;
  std::unique_ptr<uint8_t[]> mem_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<uint8_t> ctrl_;  // one control buffer per message
  std::vector<size_t> seg_;
};

class UDPBatchWriter {
 public:
  // At most `maxDatagrams` per Send; `gso` asks for UDP_SEGMENT.
  UDPBatchWriter(UDPConn& conn, size_t maxDatagrams, bool gso);
  bool GSO() const { return gso_; }

  // Sends the datagrams in order to the connected peer. A datagram the kernel refuses (other than
  // for want of buffer room, which is waited for) is skipped and the rest still sent; the first
  // such error is returned as "write udp <local>: <reason>". A path that cannot take GSO (EIO)
  // switches GSO off for this writer and the batch is sent again without it.
  rt::Error Send(std::span<const std::span<const uint8_t>> datagrams);

 private:
  size_t Build(std::span<const std::span<const uint8_t>> d);
  UDPConn& conn_;
  bool gso_ = false;
  size_t max_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<uint8_t> ctrl_;
  std::vector<size_t> first_;  // the first datagram of each message
};

}  // namespace tunnel::common::sock
