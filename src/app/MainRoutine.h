// The program's main routine: the brand's debug defaults, the single-instance rule and the GUI
// application. main() only calls RunMain. GUI thread (the process's first thread).
#pragma once

#include <functional>
#include <optional>

namespace lark {

class Prompt;
class TCommandLine;
class TSingleInstance;

// The exit code of a second instance.
inline constexpr int AnotherInstanceExitCode = 200;

// Unless the command line carries "reinstall-certificates" (-c), asks instance whether another
// instance runs; if one does, shows the box "Another instance of <ProductName> is already
// running." through the installed prompt when "quiet" (-q) is given and returns
// AnotherInstanceExitCode. Otherwise returns nullopt, and instance serves the channel unless it
// was not asked. beforeBox runs right before the box is shown (the GUI application must exist
// for a real message box). Throws ELarkError when the lock cannot be made.
std::optional<int> ApplySingleInstanceRule(const TCommandLine& commandLine,
                                           TSingleInstance& instance,
                                           const std::function<void()>& beforeBox = {});

// The whole routine: applies the debug defaults to the brand values, installs prompt for every
// message box, applies the single-instance rule, then creates the GUI application (on Qt's
// offscreen platform when there is no display), the tray window with its start-up, and runs the
// event loop until the application quits (SIGTERM and SIGINT quit it too). Returns the process's
// exit code. An error during start-up is shown through the prompt and gives 0. The option
// "--install-system-trust=<PEM file>" is the elevated trust step instead (SystemTrustStep.h):
// no window, no single-instance rule, exit code 0 on success and 1 otherwise.
int RunMain(int& argc, char** argv, Prompt& prompt);

} // namespace lark
