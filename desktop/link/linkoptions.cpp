/*
 * Works out where the link connects and which check the listener must pass. The flavour gives the
 * default port, and a valid override replaces host and port together or not at all. The default
 * options then add the real scheduler and the root check.
 */
#include "desktop/link/linkoptions.h"

#include <QtGlobal>

#include "desktop/branding.h"
#include "pkg/common/listenowner/listenowner.h"
#include "pkg/netaddr/netaddr.h"

namespace kaltoui {

ListenerOwnerCheck acceptAnyListener() {
  return [](const ListenerEndpoint&) { return QString(); };
}

// An address that the parser rejects is refused as well, not let through.
ListenerOwnerCheck rootListenerCheck() {
  return [](const ListenerEndpoint& e) -> QString {
    auto addr = netaddr::ParseAddr(e.address.toString().toStdString());
    if (!addr) return QString::fromStdString("agent address: " + addr.error().text());
    rt::Error err = listenowner::RequireRootListener(netaddr::AddrPort(*addr, e.port));
    return err ? QString::fromStdString(err.text()) : QString();
  };
}

LinkOptions linkOptionsFor(const QString& flavour, const QString& override) {
  LinkOptions o;
  o.port = flavour == QLatin1String(kZeltFlavour) ? 8004 : 8002;
  if (override.isEmpty()) return o;
  // Splitting at the last colon keeps IPv6 whole: "[::1]:8010" gives "[::1]" and 8010, and the
  // brackets come off below. ":8010" has no host and falls back to the default.
  const int colon = override.lastIndexOf(QLatin1Char(':'));
  bool portOk = false;
  const uint port = colon > 0 ? override.mid(colon + 1).toUInt(&portOk) : 0;
  QString host = colon > 0 ? override.left(colon) : QString();
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
    host = host.mid(1, host.size() - 2);
  }
  const QHostAddress address(host);
  // Only literal addresses pass, since `QHostAddress` resolves no names. The range test must
  // precede the cast, which would turn 70000 into 4464.
  if (!portOk || port == 0 || port > 65535 || address.isNull() || !address.isLoopback()) {
    qWarning("%s=%s is not a loopback host:port; using the default address", kAgentAddressVariable,
             qPrintable(override));
    return o;
  }
  o.host = address;
  o.port = static_cast<quint16>(port);
  return o;
}

LinkOptions defaultLinkOptions() {
  LinkOptions o =
      linkOptionsFor(branding().buildFlavour, qEnvironmentVariable(kAgentAddressVariable));
  o.scheduler = realScheduler();
  // The root-owner check of the shared loopback-listener library replaces this default.
  // Activation codes and passwords go only to the agent service, never to a local process that
  // took the port first.
  o.ownerCheck = rootListenerCheck();
  return o;
}

}  // namespace kaltoui
