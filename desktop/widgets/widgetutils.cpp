#include "desktop/widgets/widgetutils.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QWidget>

namespace kaltoui {

void deleteWidgetTreeExcept(QObject* object, const QString& keepName) {
  if (object->children().isEmpty()) {
    if (object->objectName() != keepName) delete object;
    return;
  }
  // Deleting a child changes the parent's list, so walk a copy and skip entries already gone.
  QList<QPointer<QObject>> children;
  for (QObject* c : object->children()) children.append(c);
  for (const QPointer<QObject>& child : children) {
    if (!child) continue;
    deleteWidgetTreeExcept(child, keepName);
    if (object->children().isEmpty()) {
      if (object->objectName() != keepName) delete object;
      return;
    }
  }
}

QString literalButtonText(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QLatin1String("&&"));
  return out;
}

QString wrapTextToWidth(const QString& text, int width) {
  QLabel scratch(text);
  const QFontMetrics metrics(scratch.font());
  QString result;
  int running = 0;
  bool spaceSeen = false;
  for (const QChar c : text) {
    if (c == QLatin1Char(' ') && running < width) spaceSeen = true;
    result.append(c);
    running += metrics.horizontalAdvance(c);
    if (running > width) {
      if (!spaceSeen) result.append(QLatin1Char(' '));
      running = 0;
      spaceSeen = false;
    }
  }
  return result;
}

namespace {

const QColor kPlaceholderGrey(0x80, 0x80, 0x80);

void setPlaceholderGrey(QWidget* w) {
  QPalette p = w->palette();
  if (p.color(QPalette::Active, QPalette::PlaceholderText) == kPlaceholderGrey) return;
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(g, QPalette::PlaceholderText, kPlaceholderGrey);
  }
  w->setPalette(p);
}

// Qt 5's style-sheet style writes the rule's text colour into the placeholder role whenever it
// polishes a widget, over any palette set before: the grey goes back in after each polish.
class PlaceholderDimmer final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::PaletteChange) {
      setPlaceholderGrey(static_cast<QWidget*>(watched));
    }
    return false;
  }
};

}  // namespace

void dimPlaceholder(QWidget* edit) {
  edit->installEventFilter(new PlaceholderDimmer(edit));
  setPlaceholderGrey(edit);
}

}  // namespace kaltoui
