// Message boxes over QMessageBox.
#include "app/MessageBoxPrompt.h"

#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "app/DefaultTexts.h"
#include "app/PrintDialog.h"
#include "common/Branding.h"

namespace lark {

namespace {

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
    return QMessageBox::NoIcon;
}

struct TButtonMap
{
    TMsgDlgBtn Button;
    QMessageBox::StandardButton Standard;
    TModalResult Result;
};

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
    return qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr
        || QGuiApplication::platformName() == QLatin1String("offscreen");
}

QString Text(std::string_view name)
{
    return QString::fromStdString(DefaultUIText(name));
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
    if (standard == QMessageBox::NoButton)
        standard = QMessageBox::Ok;

    QMessageBox box(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text), standard);
    box.exec();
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
        return {};
    }
    const QString product = QString::fromStdString(ProductName);
    QMessageBox box(QMessageBox::Question, product,
                    Text("lblWebsiteConnect") + QLatin1Char(' ') + product + QLatin1Char('\n')
                        + (site.empty() ? Text("lblWebsiteUnkown") : QString::fromStdString(site)));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    QPushButton* allow = box.addButton(Text("btnWebsiteAllow"), QMessageBox::YesRole);
    QPushButton* block = box.addButton(Text("btnWebsiteBlock"), QMessageBox::NoRole);
    box.setDefaultButton(allow);
    box.setEscapeButton(block);
    // Destroyed before the box, which lets go of it then.
    QCheckBox remember(Text("chkDoNotAskAgain"));
    box.setCheckBox(&remember);
    remember.setVisible(!site.empty());
    box.exec();
    TSiteAnswer answer;
    answer.Allowed = box.clickedButton() == allow;
    answer.Remember = !site.empty() && remember.isChecked();
    return answer;
}

} // namespace lark
