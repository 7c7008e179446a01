// Where the agent link connects and the collaborators it takes.
#pragma once

#include <QHostAddress>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "desktop/platform/scheduler.h"

namespace kaltoui {

// The connection the link has just made, for the listener owner check.
struct ListenerEndpoint {
  QHostAddress address;
  quint16 port = 0;
  // Our own end, so that a check can find the one connection in the kernel's socket tables.
  QHostAddress localAddress;
  quint16 localPort = 0;
};

// Decides whether the listener the link reached may receive requests (activation codes and the
// deactivation password travel over it). Returns an empty text to accept, else the reason (for the
// log; it is never shown). Called on the GUI thread once per connection, before anything is sent.
using ListenerOwnerCheck = std::function<QString(const ListenerEndpoint&)>;

// Accepts every listener.
ListenerOwnerCheck acceptAnyListener();
// Accepts only a listener that belongs to root (the agent service); the refusal names the owner.
ListenerOwnerCheck rootListenerCheck();

struct LinkOptions {
  QHostAddress host = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 8004;
  // Pause between a socket error and the next connection attempt.
  std::chrono::milliseconds retryDelay{5000};
  std::shared_ptr<Scheduler> scheduler;
  ListenerOwnerCheck ownerCheck;
  // The longest line the link takes from the agent, without its "\n". A partial line is held
  // until its end arrives; one that passes this ends the connection. The agent's own limit of
  // 3071 bytes is for the requests it reads: its events (gateway, peer and violation lists) have
  // no such bound, so this only keeps a line without an end from growing without limit.
  qint64 maxLineBytes = 1 << 20;
};

// The environment variable that moves the agent's address ("host:port"), for tests and the local
// stack; the agent service reads the same name.
inline constexpr const char* kAgentAddressVariable = "ZELT_UI_ADDR";

// 127.0.0.1 and the branding's port (8004 for the "zelt" flavour, else 8002), unless `override`
// (the variable's value) names a loopback address and a port. Anything else in `override` is
// ignored with a warning: the link carries passwords and must never leave the machine.
LinkOptions linkOptionsFor(const QString& flavour, const QString& override);

// The same from the branding and the process environment, with the real scheduler and the
// default owner check.
LinkOptions defaultLinkOptions();

}  // namespace kaltoui
