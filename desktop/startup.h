// The entry of the tray application: application object, fonts, translation, command line,
// single-instance guard, splash, agent link and main window, then the event loop.
#pragma once

#include <QString>

namespace kaltoui {

// The user name: `option` when given, else USERNAME, else USER, else the password-database entry
// of the real user (an empty name would give every user the same single-instance key).
QString resolveUserName(const QString& option);

// Runs the program; returns its exit code (1 for a bad command line, 0 when another instance of
// the same user already runs).
int runApplication(int argc, char** argv);

}  // namespace kaltoui
