// The body of the test mains: a private home and temporary folder, then the application object on
// this thread (the GUI thread of the tests), and the tests.
#pragma once

#include <memory>

class QCoreApplication;

namespace lark {

// Makes the application object over main's arguments, which outlive it.
using TApplicationFactory = std::unique_ptr<QCoreApplication> (*)(int& argc, char** argv);

int RunTestMain(int argc, char** argv, TApplicationFactory makeApplication);

} // namespace lark
