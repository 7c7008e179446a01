// The program's one top-level window: a fixed 376 x 699 window whose page stack starts with the
// home page (brand title, enterprise name, connection state, the secure-connection switch, the
// brand image, a status line and the way to the settings).
//
// GUI thread only.
#pragma once

#include <QJsonObject>
#include <QMainWindow>
#include <memory>
#include <optional>

#include "desktop/agentevent.h"

namespace kaltoui {

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  QString statusLine() const;

 public slots:
  void handleAgentConnection();
  void handleAgentDisconnection();
  void handleAgentRefused(QString text);
  void processKaltoEvent(QJsonObject event);
  void agentConnectedNotification();
  void agentDisconnectedNotification();

 private:
  std::unique_ptr<Ui::MainWindow> ui;
  std::optional<AgentInfo> agentInfo;
};

}  // namespace kaltoui
