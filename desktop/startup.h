// The entry of the tray application: application object, fonts, translation, command line,
// agent link and main window, then the event loop.
#pragma once

namespace kaltoui {

// Runs the program; returns its exit code.
int runApplication(int argc, char** argv);

}  // namespace kaltoui
