// Small helpers that the list screens share.
#pragma once

#include <QObject>
#include <QString>

namespace kaltoui {

// Deletes, depth first, every descendant of `object` (and `object` itself) that is left without
// children and whose object name is not `keepName`. Called with a container and the container's
// own name, it empties the container and keeps it. Layouts are children too and go the same way.
void deleteWidgetTreeExcept(QObject* object, const QString& keepName);

// `text` with spaces put in wherever its running width in a label's default font passes `width`
// pixels since the last break, so that a word-wrapping label can break long unbroken texts
// (addresses, paths, identifiers). A text whose words already break within the width comes back
// unchanged.
QString wrapTextToWidth(const QString& text, int width);

}  // namespace kaltoui
