#include "desktop/mainwindow.h"

#include <QPixmap>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "ui_mainwindow.h"

namespace kaltoui {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::MainWindow>()) {
  ui->setupUi(this);
  setStyleSheet(QStringLiteral("background-color: #FFF; color: #000; font: 14px \"Ubuntu\";"));
  ui->titleBar->setStyleSheet(fillColors(QStringLiteral(
      "background-color: __primaryColor__; color: #FFF; font-size: 18px; font-weight: bold;")));
  ui->titleBar->setText(branding().appDisplayName);
  ui->staticIcon->setMinimumSize(branding().homeImageSize);
  ui->staticIcon->setMaximumSize(branding().homeImageSize);
  ui->staticIcon->setPixmap(QPixmap(branding().connectImagePath));
  ui->toggleButton->setRange(0, 1);
  ui->toggleButton->setTickInterval(1);

  kaltointf* link = kaltointf::getInstance();
  connect(link, &kaltointf::sendKaltoEvent, this, &MainWindow::processKaltoEvent);
  connect(link, &kaltointf::agentDisconnected, this, &MainWindow::handleAgentDisconnection);
  connect(link, &kaltointf::agentConnected, this, &MainWindow::handleAgentConnection);
  connect(link, &kaltointf::agentRefused, this, &MainWindow::handleAgentRefused);
  if (!link->isConnected()) handleAgentDisconnection();
}

MainWindow::~MainWindow() = default;

QString MainWindow::statusLine() const { return ui->statusText->text(); }

void MainWindow::handleAgentConnection() {
  if (agentInfo && agentInfo->secConn.enabled && !agentInfo->secConn.userControlDisabled) {
    ui->toggleSwitchWidget->setEnabled(true);
  }
  agentConnectedNotification();
}

void MainWindow::handleAgentDisconnection() {
  ui->toggleSwitchWidget->setEnabled(false);
  agentDisconnectedNotification();
}

void MainWindow::handleAgentRefused(QString text) { ui->statusText->setText(text); }

void MainWindow::agentConnectedNotification() {
  if (ui->statusText->text() == tr("Unable to connect with application service")) {
    ui->statusText->clear();
  }
}

void MainWindow::agentDisconnectedNotification() {
  ui->statusText->setText(tr("Unable to connect with application service"));
}

void MainWindow::processKaltoEvent(QJsonObject event) {
  const AgentInfo info = parseAgentInfo(event);
  ui->enterpriseName->setText(info.enterpriseName);
  agentInfo = info;
}

}  // namespace kaltoui
