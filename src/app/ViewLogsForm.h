// The log viewer: the system's entries of the event log, newest first, one text block each, in a
// resizable window. Its logic is in ViewLogsModel.h. Modal; GUI thread only.
#pragma once

#include <string>
#include <vector>

#include <QDialog>

class QPlainTextEdit;

namespace lark {

class TFileEventLog;

class TViewLogsForm : public QDialog
{
public:
    // Shows lines (ReadEventLogEntries), each followed by an empty line.
    TViewLogsForm(QWidget* owner, const std::vector<std::string>& lines);

    // ProductName + " - " + "sysMenuLogs" without "...".
    static std::string Caption();

private:
    QPlainTextEdit* FMemo1 = nullptr;
};

// Opens the viewer modally over owner with the entries of log (its file and the rotated one),
// read once, as the window opens. Errors are shown in the standard error box.
void ShowViewLogsForm(QWidget* owner, TFileEventLog& log);

} // namespace lark
