// DNS through systemd-resolved's D-Bus interface (org.freedesktop.resolve1.Manager).

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <mutex>

#include "tunnel/network/dns.h"

namespace tunnel::network {

namespace {

// Sets and reverts per-link DNS through resolve1's D-Bus methods. The factory at the end connects,
// confirms that the service's name has an owner and that this owner is not known to be in another
// network namespace, then hands the connection to a handler, which closes it when destroyed. A set
// checks the domains, then sends servers, domains and the default-route flag as three calls in
// that order, stopping at the first failure; unset is a single RevertLink. A mutex makes sets and
// unsets on one handler take turns on the shared connection.
constexpr char kService[] = "org.freedesktop.resolve1";
constexpr char kPath[] = "/org/freedesktop/resolve1";
constexpr char kManager[] = "org.freedesktop.resolve1.Manager";

// The errno stays the innermost cause; the bus's own message follows in brackets.
rt::Error BusError(const char* op, int r, const sd_bus_error* e) {
  // A non-negative r carries no errno, so EIO is used and the result is still an error.
  rt::Error err = rt::OsError(op, r < 0 ? -r : EIO);
  if (e != nullptr && e->message != nullptr) return rt::Errorf("%w (%s)", err, e->message);
  return err;
}

// Holds one message reference, so the early return in Call releases it too; unref of null does
// nothing.
struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

class ResolvedHandler final : public platformDNSHandler {
 public:
  explicit ResolvedHandler(sd_bus* bus) : bus_(bus) {}
  ~ResolvedHandler() override { sd_bus_flush_close_unref(bus_); }

  rt::Error SetDNSConfig(const DNSConfig& cfg, const Interface& intf) override {
    // Runs before the lock and before the first bus call, so a refused domain leaves the link as
    // it was.
    if (rt::Error err = CheckDNSDomains(cfg)) return rt::Errorf("luid set dns: %w", err);
    std::lock_guard lk(mu_);
    auto index = intf.Index();
    if (!index) return rt::Errorf("luid set dns: %w", index.error());
    if (rt::Error err = SetLinkDNS(*index, cfg)) return rt::Errorf("luid set dns: %w", err);
    if (rt::Error err = SetLinkDomains(*index, cfg)) return rt::Errorf("luid set dns: %w", err);
    // Without "all names", the adapter's servers answer only for its domains.
    if (rt::Error err = Call("SetLinkDefaultRoute", [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "ib", *index, cfg.RouteAllDomains ? 1 : 0);
        })) {
      return rt::Errorf("luid set dns: %w", err);
    }
    return {};
  }

  rt::Error UnsetDNSConfig(const Interface& intf) override {
    std::lock_guard lk(mu_);
    auto index = intf.Index();
    if (!index) return rt::Errorf("luid flush dns: %w", index.error());
    rt::Error err = Call("RevertLink",
                         [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", *index); });
    if (err) return rt::Errorf("luid flush dns: %w", err);
    return {};
  }

 private:
  // Builds one Manager call, lets fill append the arguments and blocks until the reply, whose body
  // is dropped. A negative errno from fill keeps the message from being sent. Callers hold mu_.
  template <typename Fill>
  rt::Error Call(const char* method, Fill fill) {
    Msg msg;
    int r = sd_bus_message_new_method_call(bus_, &msg.m, kService, kPath, kManager, method);
    if (r >= 0) r = fill(msg.m);
    if (r < 0) return BusError(method, r, nullptr);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    r = sd_bus_call(bus_, msg.m, 0, &e, nullptr);
    // Has to precede sd_bus_error_free, because BusError reads e.message.
    rt::Error err = r < 0 ? BusError(method, r, &e) : rt::Error();
    sd_bus_error_free(&e);
    return err;
  }

  rt::Error SetLinkDNS(int index, const DNSConfig& cfg) {
    return Call("SetLinkDNS", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "i", index);
      // r carries the first failure through the rest of the lambda, each later step being skipped
      // once it is negative. With no IPv4 server the array is sent empty.
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
      for (const netaddr::Addr& a : cfg.Servers) {
        const netaddr::Addr v4 = a.Unmap();
        if (r < 0 || !v4.Is4()) continue;
        auto b = v4.As4();
        r = sd_bus_message_open_container(m, 'r', "iay");
        if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
  }

  rt::Error SetLinkDomains(int index, const DNSConfig& cfg) {
    std::vector<std::string> search = cfg.SearchDomains;
    return Call("SetLinkDomains", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "i", index);
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
      for (const std::string& d : DNSDomainList(cfg)) {
        if (r < 0) break;
        // A domain that is not also a search domain only routes queries. Search {a.test, b.test}
        // with match {b.test, c.test} sends false for a.test and b.test and true for c.test; with
        // all names routed, "." is sent with true.
        const bool routing_only = std::find(search.begin(), search.end(), d) == search.end();
        r = sd_bus_message_append(m, "(sb)", d.c_str(), routing_only ? 1 : 0);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
  }

  std::mutex mu_;
  sd_bus* bus_;
};

// Whether the process `pid` is in the calling thread's network namespace; true when that cannot
// be told.
bool InOurNetworkNamespace(pid_t pid) {
  struct stat theirs, ours;
  // Namespaces belong to threads, so thread-self is read here: /proc/self would show the main
  // thread's.
  if (stat(rt::Sprintf("/proc/%d/ns/net", pid).c_str(), &theirs) != 0 ||
      stat("/proc/thread-self/ns/net", &ours) != 0) {
    return true;
  }
  // Device and inode together identify a namespace; the inode alone is unique only within one
  // filesystem.
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// Link indexes are those of one network namespace: resolved serves only the links of its own,
// and from another it would set the adapter's servers on whatever link has the same index there.
rt::Error CheckSameNetworkNamespace(sd_bus* bus) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The bus daemon itself answers this, giving the pid of the process that owns resolved's name.
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID", &e, &reply, "s",
                             kService);
  uint32_t pid = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "u", &pid);
  sd_bus_error_free(&e);
  sd_bus_message_unref(reply);
  // A failed query or a zero pid counts as no objection, so just a proven difference rejects the
  // service.
  if (r < 0 || pid == 0 || InOurNetworkNamespace(static_cast<pid_t>(pid))) return {};
  return rt::NewError("systemd-resolved serves another network namespace");
}

}  // namespace

rt::Result<std::unique_ptr<platformDNSHandler>> NewResolvedDNSHandler(ResolvedOptions opts) {
  sd_bus* bus = nullptr;
  int r;
  if (opts.bus_address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, opts.bus_address.c_str());
    // Makes sd_bus_start say Hello to the daemon, without which a bus would not route the calls.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    return BusError("connect to the system bus", r, nullptr);
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &e, &reply, "s", kService);
  int has = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  rt::Error err = r < 0 ? BusError("NameHasOwner", r, &e) : rt::Error();
  sd_bus_error_free(&e);
  sd_bus_message_unref(reply);
  // Gives callers an errno to recognise when the bus works but nobody owns the name.
  if (!err && !has) err = rt::OsError("systemd-resolved", ENOENT);
  if (!err) err = CheckSameNetworkNamespace(bus);
  if (err) {
    sd_bus_flush_close_unref(bus);
    return err;
  }
  // From here the handler owns the connection; the error paths above release it themselves.
  return std::unique_ptr<platformDNSHandler>(new ResolvedHandler(bus));
}

}  // namespace tunnel::network
