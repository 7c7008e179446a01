// kaltoui: the per-user tray application of the secure-access endpoint.
#include <QApplication>

#include "desktop/startup.h"

int main(int argc, char** argv) { return kaltoui::runApplication(argc, argv); }
