/*
 * Shows a turning ring of bars driven by a timer. start() shows the widget and starts the timer,
 * each tick moves leadLine on by one bar and asks for a repaint, and paintEvent() works out each
 * bar's colour from its distance behind leadLine. stop() hides the widget and puts the lead back
 * to bar 0.
 */
#include "desktop/widgets/waitingspinnerwidget.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace kaltoui {

WaitingSpinnerWidget::WaitingSpinnerWidget(QWidget* parent, bool centreOnParent,
                                           bool disableParentWhileSpinning)
    : QWidget(parent),
      stepTimer(new QTimer(this)),
      centreOnParent(centreOnParent),
      disableParentWhileSpinning(disableParentWhileSpinning) {
  connect(stepTimer, &QTimer::timeout, this, &WaitingSpinnerWidget::rotate);
  const int side = 2 * (holeRadius + lineLength);
  setFixedSize(side, side);
  // 31 ms with the values above: one revolution of 20 steps in about 0.62 s.
  stepTimer->setInterval(static_cast<int>(1000 / (lineCount * turnsPerSecond)));
  hide();
}

void WaitingSpinnerWidget::centre() {
  if (centreOnParent && parentWidget()) {
    move(parentWidget()->width() / 2 - width() / 2, parentWidget()->height() / 2 - height() / 2);
  }
}

void WaitingSpinnerWidget::start() {
  centre();
  spinning = true;
  show();
  if (parentWidget() && disableParentWhileSpinning) parentWidget()->setEnabled(false);
  // A second start() while the timer runs leaves leadLine alone, so the ring does not jump back.
  if (!stepTimer->isActive()) {
    stepTimer->start();
    leadLine = 0;
  }
}

void WaitingSpinnerWidget::stop() {
  spinning = false;
  hide();
  if (parentWidget() && disableParentWhileSpinning) parentWidget()->setEnabled(true);
  if (stepTimer->isActive()) {
    stepTimer->stop();
    leadLine = 0;
  }
}

void WaitingSpinnerWidget::rotate() {
  if (++leadLine >= lineCount) leadLine = 0;
  update();
}

// Alpha falls in equal steps along the trail, then stays at the minimum. With 20 bars and 80
// percent the trail is ceil(15.2) = 16 bars; dividing by 17 leaves bar 16 of an opaque colour at
// about 0.09, still above the 0.03 that bars 17 to 19 get.
QColor WaitingSpinnerWidget::barColor(int distance, int lineCount, double trailFadePercent,
                                      double minTrailAlphaPercent, const QColor& color) {
  if (distance == 0) return color;
  QColor c = color;
  const double minAlpha = minTrailAlphaPercent / 100.0;
  const int trail = static_cast<int>(std::ceil((lineCount - 1) * trailFadePercent / 100.0));
  if (distance > trail) {
    c.setAlphaF(minAlpha);
    return c;
  }
  const double alpha = color.alphaF();
  const double step = (alpha - minAlpha) / (trail + 1);
  c.setAlphaF(std::clamp(alpha - distance * step, 0.0, 1.0));
  return c;
}

void WaitingSpinnerWidget::paintEvent(QPaintEvent*) {
  // The parent may have changed size since start(), and its resizes are not watched here.
  centre();
  QPainter painter(this);
  painter.fillRect(rect(), backgroundColor);
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (leadLine >= lineCount) leadLine = 0;
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < lineCount; ++i) {
    painter.save();
    painter.translate(holeRadius + lineLength, holeRadius + lineLength);
    painter.rotate(360.0 * i / lineCount);
    painter.translate(holeRadius, 0);
    // With the lead at 3, bar 2 is 1 behind, and bar 5 gives -2, which wraps to 18.
    int distance = leadLine - i;
    if (distance < 0) distance += lineCount;
    painter.setBrush(
        barColor(distance, lineCount, trailFadePercent, minTrailAlphaPercent, lineColor));
    painter.drawRoundedRect(QRect(0, -(lineThickness / 2), lineLength, lineThickness),
                            lineRoundness, lineRoundness, Qt::RelativeSize);
    painter.restore();
  }
}

}  // namespace kaltoui
