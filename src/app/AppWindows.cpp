// The menu's windows. Until the settings window and the log viewer are built, their items open
// nothing: the allow and block lists are edited in their files meanwhile.
#include "app/AppWindows.h"

namespace lark {

bool ShowSettingsWindow(TMainForm&)
{
    return false;
}

void ShowLogsWindow(TMainForm&) { }

} // namespace lark
