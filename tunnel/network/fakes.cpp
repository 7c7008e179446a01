/*
 * Moves packets between a test and the code under test through two queues, and records DNS
 * settings per interface index. `Inject` feeds `in_` for `Read`, while `Write` fills `out_` for
 * `NextWritten`; one mutex and one condition variable serve both directions. Errors armed by the
 * `FailNext` methods are used up by the next matching call. Creating a device adds a link to the
 * `FakeHost`, and closing it removes that link.
 */
#include "tunnel/network/fakes.h"

#include <algorithm>
#include <cstring>

namespace tunnel::network {

rt::Error FakeTun::Close() {
  {
    std::lock_guard lk(mu_);
    // The destructor calls `Close` as well, so a repeated close has to end here.
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  // Runs after `mu_` is released, because removing the link calls route and address watchers,
  // which may use this device.
  host_.RemoveLink(index_);
  return {};
}

rt::Result<size_t> FakeTun::Read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
  // Closing wins over queued packets: whatever is still in `in_` is not delivered.
  if (closed_) return ErrClosed();
  std::vector<uint8_t> p = std::move(in_.front());
  in_.pop_front();
  // The part that does not fit is dropped with the packet; the next `Read` starts on the next one.
  const size_t n = std::min(p.size(), buf.size());
  std::memcpy(buf.data(), p.data(), n);
  return n;
}

rt::Result<size_t> FakeTun::Write(std::span<const uint8_t> packet) {
  {
    std::lock_guard lk(mu_);
    // Checked before the armed error, so a write after close reports the close.
    if (closed_) return ErrClosed();
    if (write_err_) {
      rt::Error err = std::move(write_err_);
      write_err_ = {};
      return rt::Errorf("send packet: %w", err);
    }
    out_.emplace_back(packet.begin(), packet.end());
  }
  cv_.notify_all();
  return packet.size();
}

void FakeTun::Inject(std::vector<uint8_t> packet) {
  {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(packet));
  }
  // Readers and `NextWritten` share `cv_`, so waking just one thread could pick a waiter whose
  // condition is still false.
  cv_.notify_all();
}

std::optional<std::vector<uint8_t>> FakeTun::NextWritten(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !out_.empty(); })) return std::nullopt;
  std::vector<uint8_t> p = std::move(out_.front());
  out_.pop_front();
  return p;
}

void FakeTun::FailNextWrite(rt::Error err) {
  std::lock_guard lk(mu_);
  write_err_ = std::move(err);
}

bool FakeTun::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

rt::Result<std::unique_ptr<TunnelInterface>> NewFakeTunnelInterface(FakeHost& host,
                                                                    std::string name,
                                                                    const netaddr::Prefix& addr,
                                                                    int64_t mtu, FakeTun** tun) {
  const int index =
      host.AddLink(std::move(name), true, mtu > 0 ? static_cast<uint32_t>(mtu) : 1500);
  if (rt::Error err = host.AddAddr(index, addr)) {
    // Undoes `AddLink`, so a failed creation leaves no interface behind.
    host.RemoveLink(index);
    return rt::Errorf(
        "new wintun interface: %w",
        rt::Errorf("configure interface: %w", rt::Errorf("configure interface address: %w",
                                                         rt::Errorf("set IP address: %w", err))));
  }
  auto dev = std::make_unique<FakeTun>(host, index);
  // A borrowed pointer: the device belongs to the returned `TunnelInterface`.
  if (tun != nullptr) *tun = dev.get();
  return std::make_unique<TunnelInterface>(Interface::FromIndex(index), addr, mtu, std::move(dev));
}

TunnelInterfaceFactory FakeTunnelInterfaceFactory(FakeHost& host, FakeTun** last) {
  // The factory keeps the reference and the pointer, so the host and `last` must outlive it.
  return [&host, last](std::string_view name, const netaddr::Prefix& addr, int64_t mtu) {
    return NewFakeTunnelInterface(host, std::string(name), addr, mtu, last);
  };
}

rt::Error FakeDNSHandler::SetDNSConfig(const DNSConfig& cfg, const Interface& intf) {
  std::lock_guard lk(mu_);
  if (set_err_) {
    rt::Error err = std::move(set_err_);
    set_err_ = {};
    return rt::Errorf("luid set dns: %w", err);
  }
  auto index = intf.Index();
  if (!index) return rt::Errorf("luid set dns: %w", index.error());
  // Replaces the earlier settings of the interface as a whole; nothing is merged.
  applied_[*index] = Applied{DNSServerList(cfg), DNSDomainList(cfg)};
  return {};
}

rt::Error FakeDNSHandler::UnsetDNSConfig(const Interface& intf) {
  std::lock_guard lk(mu_);
  if (unset_err_) {
    rt::Error err = std::move(unset_err_);
    unset_err_ = {};
    return rt::Errorf("luid flush dns: %w", err);
  }
  auto index = intf.Index();
  if (!index) return rt::Errorf("luid flush dns: %w", index.error());
  // Unsetting an interface that has no settings succeeds.
  applied_.erase(*index);
  return {};
}

std::optional<FakeDNSHandler::Applied> FakeDNSHandler::Current(int index) const {
  std::lock_guard lk(mu_);
  auto it = applied_.find(index);
  if (it == applied_.end()) return std::nullopt;
  return it->second;
}

size_t FakeDNSHandler::Count() const {
  std::lock_guard lk(mu_);
  return applied_.size();
}

void FakeDNSHandler::FailNextSet(rt::Error err) {
  std::lock_guard lk(mu_);
  set_err_ = std::move(err);
}

void FakeDNSHandler::FailNextUnset(rt::Error err) {
  std::lock_guard lk(mu_);
  unset_err_ = std::move(err);
}

}  // namespace tunnel::network
