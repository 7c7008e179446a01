// The entry of the tray application: application object, fonts, translation, command line,
// single-instance guard, splash, agent link and main window, then the event loop.
#pragma once

#include <QString>

#include "desktop/platform/desktop.h"

namespace kaltoui {

// The user name: `option` when given, else USERNAME, else USER, else the password-database entry
// of the real user (an empty name would give every user the same single-instance key).
QString resolveUserName(const QString& option);

// The "-r" value: any link, read in tolerant mode, goes to the desktop's opener; an empty one opens
// nothing. It comes from whoever starts the program, so it is not held to the web-only rule of the
// links that the agent sends (openWebLink).
void openCommandLineLink(UrlOpener& opener, const QString& link);

// Runs the program; returns its exit code (1 for a bad command line, 0 when another instance of
// the same user already runs).
int runApplication(int argc, char** argv);

}  // namespace kaltoui
