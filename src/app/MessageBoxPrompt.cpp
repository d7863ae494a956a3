// Message boxes over QMessageBox.
#include "app/MessageBoxPrompt.h"

#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "app/PrintDialog.h"
#include "app/WhiteListAskForm.h"
#include "common/Branding.h"

namespace lark {

namespace {

// Answers the program's questions with modal Qt windows, or on standard error when there is no
// screen. A message passes through one button table twice: first to turn the requested flags into
// Qt buttons, then to turn the pressed button back into a result. Message boxes and site questions
// test for a screen before they build a window, because a modal box that nobody sees would block
// the calling thread. Print dialogs and site questions are handed on to their own windows.
QMessageBox::Icon IconOf(TMsgDlgType type)
{
    switch (type) {
    case TMsgDlgType::mtWarning:
        return QMessageBox::Warning;
    case TMsgDlgType::mtError:
        return QMessageBox::Critical;
    case TMsgDlgType::mtInformation:
        return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation:
        return QMessageBox::Question;
    case TMsgDlgType::mtCustom:
        break;
    }
    // Reached by mtCustom and by values outside the enumeration; the box then has no icon.
    return QMessageBox::NoIcon;
}

struct TButtonMap
{
    TMsgDlgBtn Button;
    QMessageBox::StandardButton Standard;
    TModalResult Result;
};

// A button flag without a row here is not shown, and a press that matches no row gives mrNone.
constexpr TButtonMap kButtons[] = {
    { mbYes, QMessageBox::Yes, TModalResult::mrYes },
    { mbNo, QMessageBox::No, TModalResult::mrNo },
    { mbOK, QMessageBox::Ok, TModalResult::mrOk },
    { mbCancel, QMessageBox::Cancel, TModalResult::mrCancel },
    { mbAbort, QMessageBox::Abort, TModalResult::mrAbort },
    { mbRetry, QMessageBox::Retry, TModalResult::mrRetry },
    { mbIgnore, QMessageBox::Ignore, TModalResult::mrIgnore },
};

// Nobody could answer a box without a screen.
bool Headless()
{
    // The type test comes first because widgets need a QApplication; a plain QCoreApplication
    // counts as no screen too.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr
        || QGuiApplication::platformName() == QLatin1String("offscreen");
}

} // namespace

TModalResult TMessageBoxPrompt::ShowMessage(const std::string& caption,
                                            const std::string& text,
                                            TMsgDlgType type,
                                            TMsgDlgButtons buttons)
{
    // Without a screen nobody could answer the box: say it on standard error instead of blocking.
    if (Headless()) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return TModalResult::mrNone;
    }

    QMessageBox::StandardButtons standard = QMessageBox::NoButton;
    for (const auto& map : kButtons)
        if (buttons & map.Button)
            standard |= map.Standard;
    // Covers an empty set as well as flags that no row knows.
    if (standard == QMessageBox::NoButton)
        standard = QMessageBox::Ok;

    QMessageBox box(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text), standard);
    box.exec();
    // For example, mbYes with mbNo shows Yes and No; pressing No finds the second row and returns
    // mrNo.
    const auto pressed = box.standardButton(box.clickedButton());
    for (const auto& map : kButtons)
        if (pressed == map.Standard)
            return map.Result;
    return TModalResult::mrNone;
}

std::optional<TPrintDialogChoice> TMessageBoxPrompt::ShowPrintDialog(const std::string& printerName)
{
    return ShowQtPrintDialog(printerName);
}

TSiteAnswer TMessageBoxPrompt::AskForSite(const std::string& site)
{
    if (Headless()) {
        std::fprintf(stderr, "%s: refused the site \"%s\" that no list names (no screen to ask on)\n",
                     ProductName.c_str(), site.c_str());
        // The default answer stands for the refusal, so the caller gets a decision without
        // waiting.
        return {};
    }
    TWhiteListAskForm form;
    return form.Ask(site);
}

} // namespace lark
