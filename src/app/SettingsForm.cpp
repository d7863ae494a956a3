// The settings window over Qt Widgets.
#include "app/SettingsForm.h"

#include <exception>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/UITranslations.h"
#include "platform/Prompt.h"

namespace lark {

namespace {

// Qt takes the bytes of a std::string as UTF-8, and S below writes UTF-8 back, so text passes
// between the model and the widgets without loss as long as the model's strings are UTF-8.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The inverse of Q, used wherever a handler hands field text to the model.
std::string S(const QString& text)
{
    return text.toStdString();
}

// The parent owns the widget and deletes it. The tab pages are made with a null parent and get
// their owner when addTab takes them in, so such a page must reach a tab widget.
template<class TWidget>
TWidget* Make(QWidget* parent, const char* name)
{
    auto* widget = new TWidget(parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Buttons inside a QDialog are auto-default unless told otherwise, and Enter in a line edit would
// then press one of them. Turning that off keeps Enter in a field from adding, deleting or
// applying something.
QPushButton* MakeButton(QWidget* parent, const char* name, int width, int height = 25)
{
    auto* button = Make<QPushButton>(parent, name);
    button->setFixedSize(width, height);
    button->setAutoDefault(false);
    return button;
}

// Row i of the box shows lines[i]. The delete handlers rely on this when they pass the current row
// to the model as an index, so the box must stay unsorted and be refilled after each change of the
// list.
void ShowLines(QListWidget* box, const std::vector<std::string>& lines)
{
    // Clearing also drops the selection, so currentRow() is -1 until the user picks a row again.
    box->clear();
    for (const auto& line : lines)
        box->addItem(Q(line));
}

} // namespace

// FModel is built before the constructor's body runs, so an error while loading the settings
// leaves before a single child widget exists. CustomizeWindowHint switches off the default title
// bar buttons; the hints listed beside it are the ones that remain.
TSettingsForm::TSettingsForm(QWidget* owner, TSettingsServices services)
    : QDialog(owner,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      FModel(std::move(services))
{
    setObjectName("SettingsForm");
    setFixedSize(615, 447);

    FTabSettings = Make<QTabWidget>(this, "tabSettings");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 15, 15);
    layout->addWidget(FTabSettings);
    FTabSheet1 = Make<QWidget>(nullptr, "TabSheet1");
    FTabSheet2 = Make<QWidget>(nullptr, "TabSheet2");
    FTabSheet3 = Make<QWidget>(nullptr, "TabSheet3");
    FTabAdvanced = Make<QWidget>(nullptr, "TabAdvancedOptions");
    // The captions stay empty here and are set by index in FormCreate, so the order of these four
    // calls must match the indexes 0 to 3 there.
    FTabSettings->addTab(FTabSheet1, QString());
    FTabSettings->addTab(FTabSheet2, QString());
    FTabSettings->addTab(FTabSheet3, QString());
    FTabSettings->addTab(FTabAdvanced, QString());
    // The four builders make the widgets without any settings in them. They must all run before
    // FormCreate, which uses their pointers unchecked.
    BuildSitesTab(FTabSheet1);
    BuildProxyTab(FTabSheet2);
    BuildCertificateTab(FTabSheet3);
    BuildAdvancedTab(FTabAdvanced);

    FormCreate();
}

// Builds the two site lists as pages of an inner tab widget. One text field and one set of buttons
// serve both lists; the handlers ask ActiveList which one is meant.
void TSettingsForm::BuildSitesTab(QWidget* tab)
{
    FLabel1 = Make<QLabel>(tab, "Label1");
    FPageControl1 = Make<QTabWidget>(tab, "pageControl1");
    auto* allowedTab = Make<QWidget>(nullptr, "allowedTab");
    auto* blockedTab = Make<QWidget>(nullptr, "blockedTab");
    FAllowedLst = Make<QListWidget>(allowedTab, "allowedLst");
    FBlockedLst = Make<QListWidget>(blockedTab, "blockedLst");
    // Both pages get the same layout: the list fills the page below a gap of 8 pixels.
    for (auto [page, list] :
         { std::pair { allowedTab, FAllowedLst }, std::pair { blockedTab, FBlockedLst } }) {
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(0, 8, 0, 0);
        pageLayout->addWidget(list);
    }
    // The allowed list must be page 0 and the blocked list page 1, because ActiveList tells them
    // apart by the index alone.
    FPageControl1->addTab(allowedTab, QString());
    FPageControl1->addTab(blockedTab, QString());
    FPageControl1->setFixedSize(448, 304);
    FTxtURL = Make<QLineEdit>(tab, "txtURL");
    FBtnAdd = MakeButton(tab, "btnAdd", 85);
    FDeleteBtn = MakeButton(tab, "deleteBtn", 85);
    FClearBtn = MakeButton(tab, "clearBtn", 85);

    auto* grid = new QGridLayout(tab);
    grid->setContentsMargins(16, 10, 16, 10);
    grid->addWidget(FLabel1, 0, 0);
    grid->addWidget(FPageControl1, 1, 0);
    auto* side = new QVBoxLayout;
    side->addSpacing(24);
    side->addWidget(FDeleteBtn);
    side->addSpacing(31);
    side->addWidget(FClearBtn);
    side->addStretch();
    grid->addLayout(side, 1, 1);
    grid->addWidget(FTxtURL, 2, 0);
    grid->addWidget(FBtnAdd, 2, 1);

    // Connected after the pages are added, since adding the first page already emits
    // currentChanged. This one bypasses OnClick, so an exception from its handler would not end in
    // the error box.
    connect(FPageControl1, &QTabWidget::currentChanged, this, [this] { pageControl1Change(); });
    OnClick(FBtnAdd, &TSettingsForm::btnAddClick);
    OnClick(FDeleteBtn, &TSettingsForm::deleteBtnClick);
    OnClick(FClearBtn, &TSettingsForm::clearBtnClick);
}

// Builds the proxy fields. Nothing typed here reaches the model until Apply or Clear All is
// pressed, as both go through ProxyFields.
void TSettingsForm::BuildProxyTab(QWidget* tab)
{
    FLabel2 = Make<QLabel>(tab, "Label2");
    FLabel3 = Make<QLabel>(tab, "Label3");
    FLabel4 = Make<QLabel>(tab, "Label4");
    FLabel5 = Make<QLabel>(tab, "Label5");
    FLabel6 = Make<QLabel>(tab, "Label6");
    FTxtProxyHost = Make<QLineEdit>(tab, "txtProxyHost");
    FTxtProxyPort = Make<QLineEdit>(tab, "txtProxyPort");
    // Typing is limited to digits, and an empty field stays acceptable: an empty port is how the
    // user removes the stored one. The validator belongs to the line edit and goes with it.
    FTxtProxyPort->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), FTxtProxyPort));
    FCboProxyAuth = Make<QComboBox>(tab, "cboProxyAuth");
    // The items go in unsorted and in array order, so the combo box index equals the model's
    // AuthIndex. Sorting them here would store the wrong scheme.
    for (const char* item : ProxyAuthItems)
        FCboProxyAuth->addItem(QLatin1String(item));
    FTxtProxyUsername = Make<QLineEdit>(tab, "txtProxyUsername");
    FTxtProxyPassword = Make<QLineEdit>(tab, "txtProxyPassword");
    FTxtProxyPassword->setEchoMode(QLineEdit::Password);
    FChkProxyAutoDetection = Make<QCheckBox>(tab, "chkProxyAutoDetection");
    FBtnProxyClearAll2 = MakeButton(tab, "btnProxyClearAll2", 88);
    FBtnProxyApply2 = MakeButton(tab, "btnProxyApply2", 81);

    auto* grid = new QGridLayout(tab);
    grid->setContentsMargins(24, 24, 24, 16);
    grid->addWidget(FLabel2, 0, 0, 1, 2);
    grid->addWidget(FLabel3, 0, 2);
    grid->addWidget(FTxtProxyHost, 1, 0, 1, 2);
    grid->addWidget(FTxtProxyPort, 1, 2);
    grid->addWidget(FLabel4, 2, 0);
    grid->addWidget(FLabel5, 2, 1);
    grid->addWidget(FLabel6, 2, 2);
    grid->addWidget(FCboProxyAuth, 3, 0);
    grid->addWidget(FTxtProxyUsername, 3, 1);
    grid->addWidget(FTxtProxyPassword, 3, 2);
    grid->addWidget(FChkProxyAutoDetection, 4, 0, 1, 3);
    // The empty row 5 takes the spare height, which keeps the fields together at the top and the
    // buttons at the bottom.
    grid->setRowStretch(5, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(FBtnProxyClearAll2);
    buttons->addStretch();
    buttons->addWidget(FBtnProxyApply2);
    grid->addLayout(buttons, 6, 0, 1, 3);

    OnClick(FBtnProxyApply2, &TSettingsForm::btnProxyApply2Click);
    OnClick(FBtnProxyClearAll2, &TSettingsForm::btnProxyClearAll2Click);
}

// Builds two independent groups, the PFX file with its password and the SAN list, above two
// buttons that act on the server certificate. The first group can be hidden as a whole, so its
// widgets are children of FGbCA and not of the tab.
void TSettingsForm::BuildCertificateTab(QWidget* tab)
{
    FGbCA = Make<QGroupBox>(tab, "gbCA");
    FLabel7 = Make<QLabel>(FGbCA, "Label7");
    FLabel8 = Make<QLabel>(FGbCA, "Label8");
    FTxtPFXFilePath = Make<QLineEdit>(FGbCA, "txtPFXFilePath");
    // The path can't be typed: it comes from the stored settings or the file chooser, and is
    // emptied by Clear All.
    FTxtPFXFilePath->setReadOnly(true);
    FBtnPFXOpen = MakeButton(FGbCA, "btnPFXOpen", 58);
    FTxtPFXPassword = Make<QLineEdit>(FGbCA, "txtPFXPassword");
    FTxtPFXPassword->setEchoMode(QLineEdit::Password);
    FBtnPFXApply = MakeButton(FGbCA, "btnPFXApply", 85);
    FBtnPFXClearAll = MakeButton(FGbCA, "btnPFXClearAll", 88);
    auto* ca = new QGridLayout(FGbCA);
    ca->addWidget(FLabel7, 0, 0);
    ca->addWidget(FLabel8, 0, 2);
    ca->addWidget(FTxtPFXFilePath, 1, 0);
    ca->addWidget(FBtnPFXOpen, 1, 1);
    ca->addWidget(FTxtPFXPassword, 1, 2);
    // Leading and trailing follow the layout direction, so the two buttons swap sides in a
    // right-to-left interface.
    ca->addWidget(FBtnPFXClearAll, 2, 0, Qt::AlignLeading);
    ca->addWidget(FBtnPFXApply, 2, 2, Qt::AlignTrailing);

    FGroupBox2 = Make<QGroupBox>(tab, "GroupBox2");
    FLstSAN = Make<QListWidget>(FGroupBox2, "lstSAN");
    FTxtSAN = Make<QLineEdit>(FGroupBox2, "txtSAN");
    FBtnDeleteSAN = MakeButton(FGroupBox2, "btnDeleteSAN", 85);
    FBtnClearAllSAN = MakeButton(FGroupBox2, "btnClearAllSAN", 85);
    FBtnAddSAN = MakeButton(FGroupBox2, "btnAddSAN", 85);
    auto* san = new QGridLayout(FGroupBox2);
    san->addWidget(FLstSAN, 0, 0);
    auto* sanButtons = new QVBoxLayout;
    sanButtons->addWidget(FBtnDeleteSAN);
    sanButtons->addWidget(FBtnClearAllSAN);
    sanButtons->addStretch();
    san->addLayout(sanButtons, 0, 1);
    san->addWidget(FTxtSAN, 1, 0);
    san->addWidget(FBtnAddSAN, 1, 1);

    FBtnOpenCurServerCert = MakeButton(tab, "btnOpenCurServerCert", 272);
    FBtnGenServerCert = MakeButton(tab, "btnGenServerCert", 248);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(16, 16, 16, 10);
    layout->addWidget(FGbCA);
    // The stretch factor gives this group the spare height, including the room left when the group
    // above is hidden.
    layout->addWidget(FGroupBox2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(FBtnOpenCurServerCert);
    buttons->addStretch();
    buttons->addWidget(FBtnGenServerCert);
    layout->addLayout(buttons);

    OnClick(FBtnPFXOpen, &TSettingsForm::btnPFXOpenClick);
    OnClick(FBtnPFXApply, &TSettingsForm::btnPFXApplyClick);
    OnClick(FBtnPFXClearAll, &TSettingsForm::btnPFXClearAllClick);
    OnClick(FBtnAddSAN, &TSettingsForm::btnAddSANClick);
    OnClick(FBtnDeleteSAN, &TSettingsForm::btnDeleteSANClick);
    OnClick(FBtnClearAllSAN, &TSettingsForm::btnClearAllSANClick);
    OnClick(FBtnGenServerCert, &TSettingsForm::btnGenServerCertClick);
    OnClick(FBtnOpenCurServerCert, &TSettingsForm::btnOpenCurServerCertClick);
}

// Builds the single group for the watcher's thread count, which has an Apply button of its own.
void TSettingsForm::BuildAdvancedTab(QWidget* tab)
{
    FGbPrintJobsWatcher = Make<QGroupBox>(tab, "gbPrintJobsWatcher");
    FLabel9 = Make<QLabel>(FGbPrintJobsWatcher, "Label9");
    FSePrintJobsWatcherThreads = Make<QSpinBox>(FGbPrintJobsWatcher, "sePrintJobsWatcherThreads");
    // The same bounds that the model clamps to, so the number on screen is the number that gets
    // stored.
    FSePrintJobsWatcherThreads->setRange(0, TSettingsModel::MaxWatcherThreads);
    FSePrintJobsWatcherThreads->setAlignment(Qt::AlignCenter);
    FSePrintJobsWatcherThreads->setFixedWidth(56);
    FBtnPrintJobsThreadsApply = MakeButton(FGbPrintJobsWatcher, "btnPrintJobsThreadsApply", 85);
    auto* group = new QGridLayout(FGbPrintJobsWatcher);
    group->addWidget(FLabel9, 0, 0, 1, 3);
    group->addWidget(FSePrintJobsWatcherThreads, 1, 0);
    group->setColumnStretch(1, 1);
    group->addWidget(FBtnPrintJobsThreadsApply, 1, 2);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(FGbPrintJobsWatcher);
    layout->addStretch();

    OnClick(FBtnPrintJobsThreadsApply, &TSettingsForm::btnPrintJobsThreadsApplyClick);
}

// Each button handler runs inside this lambda, so the handlers can let the model's errors pass
// through. The form is the context object of the connection, which therefore ends with the form.
void TSettingsForm::OnClick(QPushButton* button, void (TSettingsForm::*handler)())
{
    connect(button, &QPushButton::clicked, this, [this, handler] {
        // An exception must not travel out of a slot into Qt's event loop. Those derived from
        // std::exception stop here, and the window stays open for another try.
        try {
            (this->*handler)();
        } catch (const std::exception& e) {
            ShowPrompt(e.what(), TMsgDlgType::mtError, mbOK);
        }
    });
}

// Fills the finished widgets from the model and then sets the captions in the interface language.
// Runs once, at the end of the constructor.
void TSettingsForm::FormCreate()
{
    if (UIRightToLeft())
        setLayoutDirection(Qt::RightToLeft);
    setWindowTitle(Q(TSettingsModel::Caption()));

    ShowSites(TSiteList::slAllowed);
    ShowSites(TSiteList::slBlocked);
    ShowProxy(FModel.Proxy());
    ShowSANs();

    // Hiding the group leaves its widgets alive, so the two fields below can be filled in either
    // case.
    FGbCA->setVisible(TSettingsModel::CAGroupVisible());
    FTxtPFXFilePath->setText(Q(FModel.VaultPath()));
    FTxtPFXPassword->setText(Q(FModel.VaultPassword()));

    FSePrintJobsWatcherThreads->setValue(FModel.WatcherThreads());

    FTabSettings->setCurrentIndex(0);
    FPageControl1->setCurrentIndex(0);
    // Called by hand because page 0 is normally current already: setCurrentIndex(0) then emits no
    // signal, and the title above the lists would stay empty.
    pageControl1Change();

    // From here on only captions are set. The indexes follow the order of the addTab calls in the
    // constructor and in BuildSitesTab.
    FTabSettings->setTabText(0, Q(UIString(TUIKey::lblSitesManagerCaption)));
    FTabSettings->setTabText(1, Q(UIString(TUIKey::lblProxyCaption)));
    FTabSettings->setTabText(2, Q(UIString(TUIKey::lblSecCertCaption)));
    FTabSettings->setTabText(3, Q(UIString(TUIKey::lblAdvOptionsCaption)));
    FPageControl1->setTabText(0, Q(UIString(TUIKey::tabSitesManagerAllowed)));
    FPageControl1->setTabText(1, Q(UIString(TUIKey::tabSitesManagerBlocked)));
    FBtnAdd->setText(Q(UIString(TUIKey::btnSitesManagerAdd)));
    FDeleteBtn->setText(Q(UIString(TUIKey::btnSitesManagerDelete)));
    FClearBtn->setText(Q(UIString(TUIKey::btnSitesManagerClearAll)));
    FLabel2->setText(Q(UIString(TUIKey::lblProxyHost)));
    FLabel3->setText(Q(UIString(TUIKey::lblProxyPort)));
    FLabel4->setText(Q(UIString(TUIKey::lblProxyAuth)));
    FLabel5->setText(Q(UIString(TUIKey::lblProxyUser)));
    FLabel6->setText(Q(UIString(TUIKey::lblProxyPwd)));
    FBtnProxyClearAll2->setText(Q(UIString(TUIKey::btnProxyClearAll)));
    FBtnProxyApply2->setText(Q(UIString(TUIKey::btnProxyApply)));
    FChkProxyAutoDetection->setText(Q(UIString(TUIKey::chkProxyAutoDetect)));
    FGbCA->setTitle(Q(UIString(TUIKey::grpSecCertCACaption)));
    FLabel7->setText(Q(UIString(TUIKey::lblSecCertCAPFXFilePath)));
    FLabel8->setText(Q(UIString(TUIKey::lblSecCertCAPFXPwd)));
    FBtnPFXOpen->setText(Q(UIString(TUIKey::btnSecCertCAOpen)));
    FBtnPFXApply->setText(Q(UIString(TUIKey::btnSecCertCAApply)));
    FBtnPFXClearAll->setText(Q(UIString(TUIKey::btnSecCertCAClearAll)));
    FGroupBox2->setTitle(Q(UIString(TUIKey::grpSecCertSANCaption)));
    FBtnDeleteSAN->setText(Q(UIString(TUIKey::btnSecCertSANDelete)));
    FBtnClearAllSAN->setText(Q(UIString(TUIKey::btnSecCertSANClearAll)));
    FBtnAddSAN->setText(Q(UIString(TUIKey::btnSecCertSANAdd)));
    FBtnGenServerCert->setText(Q(UIString(TUIKey::btnSecCertGenCert)));
    FBtnOpenCurServerCert->setText(Q(UIString(TUIKey::btnSecCertOpenCert)));
    FGbPrintJobsWatcher->setTitle(Q(UIString(TUIKey::grpAdvOptionsPJWCaption)));
    FLabel9->setText(Q(UIString(TUIKey::lblAdvOptionsPJWNumProc)));
    FBtnPrintJobsThreadsApply->setText(Q(UIString(TUIKey::btnAdvOptionsPJWApply)));
}

// Index 1 means the blocked list, and every other index the allowed one, even the -1 of a tab
// widget without pages.
TSiteList TSettingsForm::ActiveList() const
{
    return FPageControl1->currentIndex() == 1 ? TSiteList::slBlocked : TSiteList::slAllowed;
}

// Must agree with ActiveList, so that the row selected in this box is an index into the list the
// handlers change.
QListWidget* TSettingsForm::ActiveListBox() const
{
    return ActiveList() == TSiteList::slAllowed ? FAllowedLst : FBlockedLst;
}

// Takes the list as an argument instead of asking for the active one, because FormCreate fills
// both boxes while just one of them is in front.
void TSettingsForm::ShowSites(TSiteList list)
{
    ShowLines(list == TSiteList::slAllowed ? FAllowedLst : FBlockedLst, FModel.Sites(list));
}

void TSettingsForm::ShowSANs()
{
    ShowLines(FLstSAN, FModel.SANs());
}

// Reads the screen, not the model: the result holds edits the user has not applied yet. ShowProxy
// is its counterpart and has to cover the same fields.
TProxyFields TSettingsForm::ProxyFields() const
{
    TProxyFields fields;
    fields.Host = S(FTxtProxyHost->text());
    fields.Port = S(FTxtProxyPort->text());
    fields.User = S(FTxtProxyUsername->text());
    fields.Pass = S(FTxtProxyPassword->text());
    fields.AuthIndex = FCboProxyAuth->currentIndex();
    fields.AutoDetect = FChkProxyAutoDetection->isChecked();
    return fields;
}

// Changes the widgets alone; storing the values is left to ApplyProxy.
void TSettingsForm::ShowProxy(const TProxyFields& fields)
{
    FTxtProxyHost->setText(Q(fields.Host));
    FTxtProxyPort->setText(Q(fields.Port));
    FTxtProxyUsername->setText(Q(fields.User));
    FTxtProxyPassword->setText(Q(fields.Pass));
    FCboProxyAuth->setCurrentIndex(fields.AuthIndex);
    FChkProxyAutoDetection->setChecked(fields.AutoDetect);
}

// Keeps the title above the lists in step with the page in front.
void TSettingsForm::pageControl1Change()
{
    FLabel1->setText(Q(TSettingsModel::SitesTitle(ActiveList())));
}

void TSettingsForm::btnAddClick()
{
    // False means the model has already warned about the text. The field then keeps it, so the
    // user can correct it instead of typing it again.
    if (FModel.AddSite(ActiveList(), S(FTxtURL->text()))) {
        ShowSites(ActiveList());
        FTxtURL->clear();
    }
}

// The list is shown anew after the deletion because the model reads the file again and may return
// lines that were not on screen before.
void TSettingsForm::deleteBtnClick()
{
    const int row = ActiveListBox()->currentRow();
    // No selection gives -1, which the cast below would turn into a huge index.
    if (row < 0)
        return;
    FModel.DeleteSite(ActiveList(), static_cast<std::size_t>(row));
    ShowSites(ActiveList());
}

// Empties the list in front and leaves the other as it is.
void TSettingsForm::clearBtnClick()
{
    FModel.ClearSites(ActiveList());
    ShowSites(ActiveList());
}

void TSettingsForm::btnProxyApply2Click()
{
    FModel.ApplyProxy(ProxyFields());
}

// Unlike Clear All for the PFX file, this saves at once. The empty values go to the screen first
// and are read back from there, so what is stored is what the user sees.
void TSettingsForm::btnProxyClearAll2Click()
{
    TProxyFields cleared;
    // Index 0 stands for no authentication in ApplyProxy, so the ProxyAuth key is removed.
    cleared.AuthIndex = 0;
    ShowProxy(cleared);
    FModel.ApplyProxy(ProxyFields());
}

// Puts the chosen file's path in the field and stores nothing; that waits for Apply. A cancelled
// choice leaves the previous path standing.
void TSettingsForm::btnPFXOpenClick()
{
    std::string path;
    // The chooser from the services has precedence, and Qt's own dialog is used when there is
    // none. Both ways accept an existing file only and otherwise leave path empty.
    if (FModel.CanChooseVaultFile()) {
        path = FModel.ChooseVaultFile();
    } else {
        const QString chosen = QFileDialog::getOpenFileName(this, QString(), QString(), "PFX (*.pfx)");
        if (!chosen.isEmpty() && QFileInfo(chosen).isFile())
            path = S(chosen);
    }
    if (!path.empty())
        FTxtPFXFilePath->setText(Q(path));
}

// Stores path and password together, so an empty field removes its key.
void TSettingsForm::btnPFXApplyClick()
{
    FModel.ApplyVault(S(FTxtPFXFilePath->text()), S(FTxtPFXPassword->text()));
}

// Empties the two fields on screen. The stored values stay until the user presses Apply.
void TSettingsForm::btnPFXClearAllClick()
{
    FTxtPFXFilePath->clear();
    FTxtPFXPassword->clear();
}

// The model ignores empty text, in which case the list is merely drawn again.
void TSettingsForm::btnAddSANClick()
{
    FModel.AddSAN(S(FTxtSAN->text()));
    ShowSANs();
    FTxtSAN->clear();
}

// Works like deleteBtnClick: the row is an index into the model's list, and nothing selected means
// nothing to do.
void TSettingsForm::btnDeleteSANClick()
{
    const int row = FLstSAN->currentRow();
    if (row < 0)
        return;
    FModel.DeleteSAN(static_cast<std::size_t>(row));
    ShowSANs();
}

void TSettingsForm::btnClearAllSANClick()
{
    FModel.ClearSANs();
    ShowSANs();
}

// The model reports both success and failure itself, so errors of the installation don't reach the
// box in OnClick.
void TSettingsForm::btnGenServerCertClick()
{
    FModel.GenerateCertificates();
}

void TSettingsForm::btnOpenCurServerCertClick()
{
    FModel.OpenCurrentServerCertificate();
}

// The one Apply that closes the window. If storing the count throws, done() is not reached and the
// window stays open.
void TSettingsForm::btnPrintJobsThreadsApplyClick()
{
    FModel.ApplyWatcherThreads(FSePrintJobsWatcherThreads->value());
    done(QDialog::Accepted);
}

// The try block is here for DefaultSettingsServices, which runs before the other overload is
// entered. That overload catches its own errors, so a failure is shown once.
bool ShowSettingsForm(QWidget* owner, std::function<void()> reinstall)
{
    try {
        return ShowSettingsForm(owner, DefaultSettingsServices(std::move(reinstall)));
    } catch (const std::exception& e) {
        ShowPrompt(e.what(), TMsgDlgType::mtError, mbOK);
        return false;
    }
}

bool ShowSettingsForm(QWidget* owner, TSettingsServices services)
{
    try {
        // The form lives on the stack for the length of the modal loop, and its widgets go with it
        // on return.
        TSettingsForm form(owner, std::move(services));
        form.exec();
        // The answer comes from the model and not from the result of exec(). Proxy, site or
        // certificate changes alone therefore give false.
        return form.WatcherSettingsApplied();
    } catch (const std::exception& e) {
        ShowPrompt(e.what(), TMsgDlgType::mtError, mbOK);
        return false;
    }
}

} // namespace lark
