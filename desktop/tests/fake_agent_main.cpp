// kaltoui_fake_agent: the tray application's fake agent as a program, for running the tray
// application without the agent service (screenshots, trying a screen by hand).
//
//   kaltoui_fake_agent [--listen HOST:PORT] [--script FILE] [--record FILE]
//
// --listen   address to listen on (default 127.0.0.1:8004)
// --script   a JSON object: "agentinfo" replaces the agent information that every event carries;
//            each other key is a request type whose value is a list of reply events (consumed in
//            order, the last one repeats)
// --record   every received line is appended to this file
//
// Standard input takes one command per line: a JSON object is pushed as an event (with the
// agent information unless it has its own); "agentinfo {...}" replaces the agent information and
// pushes an update; "drop" closes every connection; "quit" ends the program.
#include <unistd.h>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>

#include "desktop/tests/fake_agent.h"

using kaltoui::testing::FakeAgent;

namespace {

bool loadScript(FakeAgent& agent, const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
  if (!doc.isObject()) return false;
  const QJsonObject script = doc.object();
  for (auto it = script.begin(); it != script.end(); ++it) {
    if (it.key() == QLatin1String("agentinfo")) {
      agent.setAgentInfo(it.value().toObject());
      continue;
    }
    bool ok = false;
    const int type = it.key().toInt(&ok);
    if (!ok) return false;
    for (const QJsonValue& reply : it.value().toArray()) agent.script(type, reply.toObject());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"listen", "Address to listen on.", "host:port", "127.0.0.1:8004"});
  parser.addOption({"script", "Scripted replies and agent information (JSON).", "file"});
  parser.addOption({"record", "File that every received line is appended to.", "file"});
  parser.process(app);

  FakeAgent agent;
  const QString listen = parser.value("listen");
  const int colon = listen.lastIndexOf(':');
  if (colon <= 0 ||
      !agent.listen(QHostAddress(listen.left(colon)), listen.mid(colon + 1).toUShort())) {
    std::fprintf(stderr, "cannot listen on %s\n", qPrintable(listen));
    return 1;
  }
  if (parser.isSet("script") && !loadScript(agent, parser.value("script"))) {
    std::fprintf(stderr, "cannot read the script %s\n", qPrintable(parser.value("script")));
    return 1;
  }
  QFile record;
  if (parser.isSet("record")) {
    record.setFileName(parser.value("record"));
    if (!record.open(QIODevice::Append)) {
      std::fprintf(stderr, "cannot open %s\n", qPrintable(record.fileName()));
      return 1;
    }
  }
  QObject::connect(&agent, &FakeAgent::lineReceived, &app, [&record](const QByteArray& line) {
    if (!record.isOpen()) return;
    record.write(line + '\n');
    record.flush();
  });
  std::printf("listening on %s:%u\n", qPrintable(listen.left(colon)), agent.port());
  std::fflush(stdout);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      // End of input: keep serving until killed.
      input.setEnabled(false);
      return;
    }
    pending.append(buf, static_cast<int>(n));
    int end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(end).trimmed();
      pending.remove(0, end + 1);
      if (line.isEmpty()) continue;
      if (line == "quit") {
        QCoreApplication::quit();
      } else if (line == "drop") {
        agent.dropConnections();
      } else if (line.startsWith("agentinfo ")) {
        agent.setAgentInfo(QJsonDocument::fromJson(line.mid(10)).object());
        agent.push(QJsonObject{{"type", 0}});
      } else if (const QJsonDocument doc = QJsonDocument::fromJson(line); doc.isObject()) {
        agent.push(doc.object());
      } else {
        std::fprintf(stderr, "not a command: %s\n", line.constData());
      }
    }
  });
  return QCoreApplication::exec();
}
