// The windows that the tray menu opens besides the About box: the settings window and the log
// viewer. GUI thread.
#pragma once

namespace lark {

class TMainForm;

// Shows the settings window modally; true when it applied new print-jobs-watcher settings.
bool ShowSettingsWindow(TMainForm& owner);
// Shows the log viewer modally.
void ShowLogsWindow(TMainForm& owner);

} // namespace lark
