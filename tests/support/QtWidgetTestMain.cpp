// The main of the widget test binaries: the private folders, a QApplication on the offscreen
// platform and the tests.
#include <memory>

#include <QApplication>

#include "TestMain.h"

int main(int argc, char** argv)
{
    return lark::RunTestMain(argc, argv,
                             [](int& count, char** arguments) -> std::unique_ptr<QCoreApplication> {
                                 return std::make_unique<QApplication>(count, arguments);
                             });
}
