// The menu's windows: the settings window and the log viewer over the tray window's services.
#include "app/AppWindows.h"

#include "app/MainForm.h"
#include "app/SettingsForm.h"
#include "app/ViewLogsForm.h"
#include "platform/EventLog.h"

namespace lark {

bool ShowSettingsWindow(TMainForm& owner)
{
    return ShowSettingsForm(nullptr, [&owner] { owner.ReinstallCertificates(); });
}

void ShowLogsWindow(TMainForm& owner)
{
    if (auto* log = dynamic_cast<TFileEventLog*>(owner.Logger()))
        ShowViewLogsForm(nullptr, *log);
}

} // namespace lark
