// The main of every test binary: the private folders, a QCoreApplication and the tests.
#include <memory>

#include <QCoreApplication>

#include "TestMain.h"

int main(int argc, char** argv)
{
    return lark::RunTestMain(argc, argv, [](int& count, char** arguments) {
        return std::make_unique<QCoreApplication>(count, arguments);
    });
}
