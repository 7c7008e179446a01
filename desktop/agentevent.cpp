/*
 * Turns the agent's JSON events into the plain structs the UI works with. The parsers read fields
 * through small typed helpers that give an empty or zero value when a key is missing or has the
 * wrong type, so a partial event yields a partly filled struct and not an error. eventType gives
 * an event's number, while parseAgentInfo and parseResponse each read their own section of it. No
 * state is kept between calls.
 */
#include "desktop/agentevent.h"

#include <QJsonValue>
#include <cmath>
#include <limits>

#include "desktop/branding.h"

namespace kaltoui {

namespace {

QJsonObject objectAt(const QJsonObject& o, const char* key) {
  // toObject gives an empty object for a missing key or another type, which is why lookups can be
  // nested without checks in between.
  return o.value(QLatin1String(key)).toObject();
}

// Follows a dotted path of objects; any missing or non-object step gives an empty object.
QJsonObject path(QJsonObject o, std::initializer_list<const char*> keys) {
  // Each step replaces o with its child. Once a step is missing, o is empty and the remaining
  // steps keep it empty.
  for (const char* k : keys) o = objectAt(o, k);
  return o;
}

// Accepts only whole numbers that fit a qint32: 7 and 7.0 give 7, while 7.5, the string "7" and
// 2147483648 all give 0. A caller cannot tell such a rejected value from a real 0.
qint32 int32At(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d != std::floor(d)) return 0;
  // The range is checked before the cast, because converting a double that does not fit the
  // integer type is undefined. A double holds both limits exactly, so the comparison does not
  // round.
  if (d < std::numeric_limits<qint32>::min() || d > std::numeric_limits<qint32>::max()) return 0;
  return static_cast<qint32>(d);
}

qint64 int64At(const QJsonObject& o, const char* key) { return int32At(o, key); }

bool boolAt(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // Only a JSON true counts; the number 1 and the string "true" both give false.
  return v.isBool() && v.toBool();
}

QString textAt(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // Numbers are not converted to text, so 5 gives a null string and not "5".
  return v.isString() ? v.toString() : QString();
}

double doubleAt(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // A missing coordinate reads as 0.0, the same as a real zero.
  return v.isDouble() ? v.toDouble() : 0.0;
}

QJsonArray arrayAt(const QJsonObject& o, const char* key) {
  // A missing key or another type gives an empty array, so the loops over it simply do not run.
  return o.value(QLatin1String(key)).toArray();
}

SecConnInfo parseSecConn(const QJsonObject& s) {
  SecConnInfo c;
  c.enabled = boolAt(s, "enabled");
  c.status = int32At(s, "status");
  c.userControlDisabled = boolAt(s, "status_user_control_disabled");
  c.state = int32At(s, "state");
  // The private and public addresses have the same shape, an "ip" text and a "port" number, under
  // the same "localwan" object.
  const QJsonObject priv = path(s, {"localwan", "private_addr"});
  c.privateAddress = textAt(priv, "ip");
  c.privatePort = int32At(priv, "port");
  const QJsonObject pub = path(s, {"localwan", "public_addr"});
  c.publicAddress = textAt(pub, "ip");
  c.publicPort = int32At(pub, "port");
  c.interfaceName = textAt(objectAt(s, "localwan"), "intf_name");
  const QJsonObject pag = objectAt(s, "pag");
  c.gatewayName = textAt(pag, "name");
  c.gatewayAddress = textAt(objectAt(pag, "addr"), "ip");
  c.gatewayPort = int32At(objectAt(pag, "addr"), "port");
  c.gatewayTryMe = textAt(pag, "tryme");
  const QJsonObject session = objectAt(s, "session");
  c.tunnelAddress = textAt(session, "tunnel_ip");
  c.fullTunnel = boolAt(session, "full_tunnel_enabled");
  c.tunnelUptime = int64At(session, "tunnel_uptime");
  c.gatewaySelectionAllowed = boolAt(s, "pag_selection_allowed");
  c.peerDiscoveryAllowed = boolAt(s, "peer_discovery_allowed");
  return c;
}

}  // namespace

qint32 eventType(const QJsonObject& event) { return int32At(event, "type"); }

AgentInfo parseAgentInfo(const QJsonObject& event) {
  const QJsonObject a = objectAt(event, "agentinfo");
  AgentInfo info;
  info.activationState = int32At(a, "activation_state");
  const QJsonObject user = objectAt(a, "user");
  info.email = textAt(user, "email");
  info.userAuthState = int32At(user, "ad_auth_state");
  info.preferredGateway.id = textAt(objectAt(user, "pref_pag"), "id");
  info.preferredGateway.type = int32At(objectAt(user, "pref_pag"), "type");
  info.enterpriseName = textAt(a, "ent_name");
  info.deviceName = textAt(a, "dev_name");
  const QJsonObject features = objectAt(a, "features");
  info.dataAvailable = boolAt(features, "data_available");
  const QJsonObject edr = objectAt(features, "edrinfo");
  info.edrEnabled = boolAt(edr, "enabled");
  info.edrStatus = int32At(edr, "status");
  info.dpmEnabled = boolAt(edr, "dpm_enabled");
  info.secConn = parseSecConn(objectAt(features, "secconn"));
  // For this display name gateway selection is turned off whatever the agent sent. It has to
  // follow parseSecConn, whose result replaces the whole secConn and would undo it.
  if (branding().appDisplayName == QLatin1String("VelmoQiro")) {
    info.secConn.gatewaySelectionAllowed = false;
  }
  info.notifyViolation = boolAt(objectAt(features, "dpminfo"), "notify_violation");
  const QJsonObject config = objectAt(features, "config");
  info.userIdMethod = int32At(config, "user_id_method");
  info.deactivationPolicy = int32At(config, "deact_cfg");
  info.agentIsolated = boolAt(objectAt(a, "ui_alerts"), "agent_isolated");
  info.forcedSignIn = boolAt(objectAt(a, "ui_control"), "forced_signin");
  return info;
}

// Gives one criterion for each element of the category, in order. An element that is not an object
// still adds a criterion, with an empty condition and no entries, so the result is as long as the
// input.
QVector<ViolationCriterion> parseViolationCategory(const QJsonArray& category,
                                                   const QString& entriesKey) {
  // Port entries have a number in place of a name, so 443 becomes the name "443". A missing or
  // invalid port becomes "0", not an empty name.
  const bool ports = entriesKey == QLatin1String("ports");
  // Kept in a variable because constData points into it, and the pointer is used again for each
  // criterion.
  const QByteArray key = entriesKey.toUtf8();
  QVector<ViolationCriterion> out;
  for (const QJsonValue& element : category) {
    const QJsonObject c = element.toObject();
    ViolationCriterion criterion;
    criterion.condition = textAt(c, "condition");
    for (const QJsonValue& e : arrayAt(c, key.constData())) {
      const QJsonObject entryObject = e.toObject();
      ViolationEntry entry;
      entry.name =
          ports ? QString::number(int32At(entryObject, "port")) : textAt(entryObject, "name");
      entry.path = textAt(entryObject, "path");
      for (const QJsonValue& av : arrayAt(entryObject, "attributes")) {
        const QJsonObject ao = av.toObject();
        entry.attributes.append(ViolationAttribute{textAt(ao, "vendor"), textAt(ao, "version"),
                                                   textAt(ao, "command"), textAt(ao, "protocol"),
                                                   textAt(ao, "condition"), textAt(ao, "key"),
                                                   textAt(ao, "value")});
      }
      criterion.entries.append(std::move(entry));
    }
    out.append(std::move(criterion));
  }
  return out;
}

// Reads every section whatever the response's type is; sections the event does not carry leave
// their fields empty or zero.
Response parseResponse(const QJsonObject& event) {
  const QJsonObject r = objectAt(event, "response");
  Response resp;
  // The status comes from the key "type"; there is no "status" key at this level.
  resp.status = int32At(r, "type");
  resp.ticketId = textAt(objectAt(r, "feedback"), "ticket_id");
  const QJsonObject reg = objectAt(r, "user_registration_resp");
  resp.registrationNextAttempt = int64At(reg, "next_attempt_unix");
  resp.registrationOtpValidity = int64At(reg, "otp_validity");
  resp.userActivationNextAttempt =
      int64At(objectAt(r, "user_activation_resp"), "next_attempt_unix");
  resp.browserLaunchUrl = textAt(objectAt(r, "authentication_resp"), "browser_launch_url");
  for (const QJsonValue& v : arrayAt(objectAt(r, "pag_listing"), "pags")) {
    const QJsonObject p = v.toObject();
    PAGEntry e;
    e.id = textAt(p, "id");
    e.type = int32At(p, "type");
    e.name = textAt(p, "name");
    e.location = textAt(p, "location");
    e.status = int32At(p, "status");
    e.city = textAt(p, "city");
    e.region = textAt(p, "region");
    e.country = textAt(p, "country");
    e.latitude = doubleAt(p, "latitude");
    e.longitude = doubleAt(p, "longitude");
    e.replicaNumber = int32At(p, "replica_number");
    resp.pags.append(std::move(e));
  }
  const QJsonObject violations = objectAt(r, "violation_list");
  for (size_t i = 0; i < kViolationCategories.size(); ++i) {
    // The index ties the result to the table: violations[i] belongs to kViolationCategories[i],
    // which also names the key of its entries. Reordering the table therefore changes what each
    // slot means, and violations needs a slot for every row.
    resp.violations[i] = parseViolationCategory(arrayAt(violations, kViolationCategories[i].key),
                                                QLatin1String(kViolationCategories[i].entriesKey));
  }
  for (const QJsonValue& v : arrayAt(objectAt(r, "peer_listing"), "peers")) {
    const QJsonObject p = v.toObject();
    resp.peers.append(PeerEntry{textAt(p, "caname"), textAt(p, "drname"), textAt(p, "addr")});
  }
  const QJsonObject act = objectAt(r, "activation_resp");
  resp.activationNextAttempt = int64At(act, "next_attempt_unix");
  resp.activationOtpValidity = int64At(act, "otp_validity");
  // Backslashes are dropped from the code wherever they stand, so a\/b becomes a/b.
  resp.qrCode = textAt(objectAt(r, "act_qr_info"), "code").remove(QLatin1Char('\\'));
  const QJsonObject net = path(r, {"notification", "net_access"});
  resp.netAccess.type = int32At(net, "type");
  resp.netAccess.blockTimeUnix = int64At(net, "block_time_unix");
  resp.netAccess.blockedSubnets = textAt(net, "blocked_subnets");
  return resp;
}

// True when "response" is missing, is not an object or has no keys. A response holding only a type
// of 0 is not empty, although parseResponse gives the same status for both.
bool responseIsEmpty(const QJsonObject& event) { return objectAt(event, "response").isEmpty(); }

}  // namespace kaltoui
