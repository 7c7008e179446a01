#include "desktop/widgets/widgetutils.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPointer>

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

}  // namespace kaltoui
