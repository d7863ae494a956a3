// The log viewer over Qt Widgets.
#include "app/ViewLogsForm.h"

#include <exception>

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/UITranslations.h"
#include "app/ViewLogsModel.h"
#include "common/Branding.h"
#include "platform/EventLog.h"
#include "platform/Prompt.h"

namespace lark {

// Shows prepared log lines in a read-only text box. ShowViewLogsForm reads the entries, turns them
// into lines for this system's source and host, and runs the dialog until it closes. The
// constructor joins the lines into one text, so entries logged meanwhile do not appear.
TViewLogsForm::TViewLogsForm(QWidget* owner, const std::vector<std::string>& lines) : QDialog(owner)
{
    setObjectName("ViewLogsForm");
    resize(721, 457);
    if (UIRightToLeft())
        setLayoutDirection(Qt::RightToLeft);
    setWindowTitle(QString::fromStdString(Caption()));

    // The dialog is the parent and deletes the box; FMemo1 only points to it.
    FMemo1 = new QPlainTextEdit(this);
    FMemo1->setObjectName("Memo1");
    FMemo1->setReadOnly(true);
    FMemo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    FMemo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    FMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 9, 9, 9);
    layout->addWidget(FMemo1);

    // Each line ends with CR LF of its own inside its item: an empty line follows every entry.
    QString text;
    for (const auto& line : lines) {
        QString item = QString::fromStdString(line);
        item.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text += item + QLatin1Char('\n');
    }
    // Set as plain text, so markup inside an entry is shown literally.
    FMemo1->setPlainText(text);
}

std::string TViewLogsForm::Caption()
{
    return ProductName + " - " + RemoveEllipsis(UIString(TUIKey::sysMenuLogs));
}

void ShowViewLogsForm(QWidget* owner, TFileEventLog& log)
{
    // Covers reading as well as showing, so an unreadable log ends in a message box and not in the
    // caller.
    try {
        const auto lines
            = ReadEventLogEntries(log.EntriesNewestFirst(), EventSourceName(), GetComputerName());
        TViewLogsForm form(owner, lines);
        form.exec();
    } catch (const std::exception& e) {
        ShowPrompt(e.what(), TMsgDlgType::mtError, mbOK);
    }
}

} // namespace lark
