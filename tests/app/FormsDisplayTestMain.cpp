// The main of the window tests on a real X display (Xvfb): the private folders of every test
// main, then a QApplication on the display's own platform instead of the offscreen one, so that
// the windows are mapped, laid out and painted as on a desktop.
#include <cstdlib>
#include <memory>

#include <QApplication>

#include "support/TestMain.h"

int main(int argc, char** argv)
{
    return lark::RunTestMain(argc, argv,
                             [](int& count, char** arguments) -> std::unique_ptr<QCoreApplication> {
                                 if (const char* display = std::getenv("DISPLAY"); display && *display)
                                     ::setenv("QT_QPA_PLATFORM", "xcb", 1);
                                 return std::make_unique<QApplication>(count, arguments);
                             });
}
