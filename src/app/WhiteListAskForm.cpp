// The site question's window over Qt Widgets.
#include "app/WhiteListAskForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/UITranslations.h"
#include "app/WhiteListAskModel.h"

namespace lark {

namespace {

// Builds and runs the modal window that asks whether a site may connect. AskSitePermission is the
// way in for a single question: it refuses when there is no screen, and otherwise opens a form and
// calls AskForSite, where TWhiteListAskModel supplies the site text and handles the answer. Ask
// shows the same window for a ready site name and hands the answer back to the caller instead.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

TWhiteListAskForm::TWhiteListAskForm(QWidget* owner)
    : QDialog(owner,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setObjectName("WhiteListAskForm");
    setFixedSize(442, 228);

    FLabel1 = new QLabel(this);
    FLabel1->setObjectName("Label1");
    FLblSite = new QLabel(this);
    FLblSite->setObjectName("lblSite");
    FLblSite->setFixedHeight(104);
    FLblSite->setWordWrap(true);
    // AlignLeading follows the layout direction, so the site moves to the right edge in
    // right-to-left languages.
    FLblSite->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // A label does not paint its own background by default; without this the white set below would
    // not show. Text and background are both fixed, so the site stays readable under a dark theme.
    FLblSite->setAutoFillBackground(true);
    QPalette palette = FLblSite->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    FLblSite->setPalette(palette);
    QFont font("Arial");
    font.setPixelSize(16);
    FLblSite->setFont(font);
    FChkRemember = new QCheckBox(this);
    FChkRemember->setObjectName("chkRemember");
    FBtnAllow = new QPushButton(this);
    FBtnAllow->setObjectName("btnAllow");
    // Enter chooses Allow unless another button has the focus.
    FBtnAllow->setDefault(true);
    FBtnAllow->setFixedSize(103, 32);
    FBtnBlock = new QPushButton(this);
    FBtnBlock->setObjectName("btnBlock");
    FBtnBlock->setFixedSize(104, 32);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(FBtnAllow);
    buttons->addStretch();
    buttons->addWidget(FBtnBlock);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 18, 12);
    layout->addWidget(FLabel1);
    layout->addWidget(FLblSite);
    layout->addWidget(FChkRemember);
    layout->addLayout(buttons);

    // Escape and the close button reject the window too: both count as Block.
    connect(FBtnAllow, &QPushButton::clicked, this, &QDialog::accept);
    connect(FBtnBlock, &QPushButton::clicked, this, &QDialog::reject);

    // Has to come after the widgets are created, as it writes through their pointers.
    FormCreate();
}

void TWhiteListAskForm::FormCreate()
{
    setWindowTitle(Q(TWhiteListAskModel::Caption()));
    FLabel1->setText(Q(TWhiteListAskModel::ConnectText()));
    // The site label gets the "unknown" text only as a start value; AskForSite and Ask replace it
    // before the window is shown.
    FLblSite->setText(Q(UIString(TUIKey::lblWebsiteUnkown)));
    FChkRemember->setText(Q(UIString(TUIKey::chkDoNotAskAgain)));
    FBtnAllow->setText(Q(UIString(TUIKey::btnWebsiteAllow)));
    FBtnBlock->setText(Q(UIString(TUIKey::btnWebsiteBlock)));
    if (UIRightToLeft())
        setLayoutDirection(Qt::RightToLeft);
}

bool TWhiteListAskForm::AskForSite(const std::string& origin)
{
    // Built before anything is shown, so an origin that cannot be split throws without a window
    // appearing.
    const TWhiteListAskModel model(origin);
    FLblSite->setText(Q(model.SiteLabel()));
    if (!model.CanRemember()) {
        // Cleared as well as hidden, because the tick is still read after the window closes.
        // Nothing shows the box again, so a form is meant for one question.
        FChkRemember->setChecked(false);
        FChkRemember->hide();
    }
    const bool allowed = exec() == QDialog::Accepted;
    return model.Answer(allowed, FChkRemember->isChecked());
}

TSiteAnswer TWhiteListAskForm::Ask(const std::string& site)
{
    // "null" is what browsers send as the origin of pages without one of their own, such as
    // sandboxed frames. It names no particular site, so an answer for it cannot be remembered.
    const bool storable = !site.empty() && site != "null";
    FLblSite->setText(Q(site.empty() ? UIString(TUIKey::lblWebsiteUnkown) : site));
    if (!storable) {
        FChkRemember->setChecked(false);
        FChkRemember->hide();
    }
    TSiteAnswer answer;
    answer.Allowed = exec() == QDialog::Accepted;
    // A ticked box counts after Block too, so a refusal can be remembered just like a permission.
    answer.Remember = storable && FChkRemember->isChecked();
    return answer;
}

bool AskSitePermission(const std::string& origin)
{
    // qobject_cast yields null both without an application object and for one without widgets. The
    // platform name is asked only once a QApplication is known to exist.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr
        || QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Still raise for an origin that cannot be read, as the window would.
        (void)TWhiteListAskModel(origin);
        return false;
    }
    TWhiteListAskForm form;
    return form.AskForSite(origin);
}

} // namespace lark
