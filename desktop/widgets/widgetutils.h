// Small helpers that the screens share.
#pragma once

#include <QObject>
#include <QString>

class QWidget;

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

// `text` for a button's label: a button reads "&" as the mark of its Alt shortcut, so it is
// doubled, and a name from the agent ("R&D") is shown as it is and opens nothing.
QString literalButtonText(const QString& text);

// Draws the placeholder of a line edit or text edit in grey. The pages' style sheets set a text
// colour, which Qt 5 also takes for placeholders: without this a placeholder reads like text the
// user typed. Call it before the widget is shown; it holds whatever style sheet comes later.
void dimPlaceholder(QWidget* edit);

}  // namespace kaltoui
