// The busy indicator laid over a page while a request to the agent is outstanding: a ring of
// short rounded bars in which the lead bar is opaque and the bars behind it fade, turning by one
// bar per timer step, on a filled background that veils the page. A fixed 40 x 40 square, hidden
// and stopped when built. GUI thread only.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace kaltoui {

class WaitingSpinnerWidget : public QWidget {
  Q_OBJECT

 public:
  WaitingSpinnerWidget(QWidget* parent, bool centreOnParent, bool disableParentWhileSpinning);

  void setColor(const QColor& color) { lineColor = color; }
  void setBackgroundColor(const QColor& color) { backgroundColor = color; }

  bool isSpinning() const { return spinning; }
  int currentLead() const { return leadLine; }
  int stepInterval() const { return stepTimer->interval(); }

  // The colour of the bar `distance` bars behind the lead bar, from the line colour `color`.
  static QColor barColor(int distance, int lineCount, double trailFadePercent,
                         double minTrailAlphaPercent, const QColor& color);

 public slots:
  void start();
  void stop();
  void rotate();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void centre();

  QColor lineColor = Qt::black;
  QColor backgroundColor = Qt::white;
  double lineRoundness = 100.0;
  double minTrailAlphaPercent = 3.141592653589793;
  double trailFadePercent = 80.0;
  double turnsPerSecond = 1.5707963267948966;
  int lineCount = 20;
  int lineLength = 10;
  int lineThickness = 2;
  int holeRadius = 10;
  QTimer* stepTimer;
  bool centreOnParent;
  bool disableParentWhileSpinning;
  int leadLine = 0;
  bool spinning = false;
};

}  // namespace kaltoui
