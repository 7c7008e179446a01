// The peer devices page inside the settings screen: one row per peer that the agent reports (its
// cloud-assigned name, the name the device reported, its address) with a button that copies the
// address to the clipboard. The page sends nothing itself; the settings screen asks for the list
// and relays the answer.
//
// GUI thread only.
#pragma once

#include <QMap>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "desktop/agentevent.h"

class QPushButton;
class QSignalMapper;
class QVBoxLayout;

namespace kaltoui {

class PeerDevices : public QWidget {
  Q_OBJECT

 public:
  explicit PeerDevices(QWidget* parent = nullptr);
  ~PeerDevices() override;

  // For tests and the screenshot tool.
  QWidget* listWidget() const { return peerList; }
  QPushButton* backButton() const { return backBtn; }
  const QPixmap& icon() const { return copyIcon; }

 signals:
  void goSettings();
  void stopSpinner();

 public slots:
  void backButtonClicked();
  void listPeers(kaltoui::Response response, QString errorMessage);
  void copyButtonClicked(int index);

 private:
  void addPeerRow(const QString& caname, const QString& drname, const QString& addr,
                  QVBoxLayout* layout, int index, QSignalMapper* mapper);

  QWidget* peerList;
  QPushButton* backBtn;
  QVBoxLayout* listLayout = nullptr;
  QPointer<QSignalMapper> copyMapper;
  // Rows by index, as received (addresses are copied untrimmed). Never cleared: a shorter list
  // overwrites only the indexes it has.
  QMap<int, PeerEntry> peerEntries;
  QPixmap copyIcon;
};

}  // namespace kaltoui
