// The settings window: the site lists, the proxy, the certificates and the print-jobs watcher, in
// four tabs over TSettingsModel, which holds the logic. Modal; GUI thread only.
#pragma once

#include <functional>
#include <memory>

#include <QDialog>

#include "app/SettingsModel.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace lark {

class TSettingsForm : public QDialog
{
public:
    // Loads everything the window shows; throws ELarkError as TSettingsModel does.
    TSettingsForm(QWidget* owner, TSettingsServices services);

    // True when Apply on the Advanced tab stored a new thread count (the window then closed).
    bool WatcherSettingsApplied() const { return FModel.WatcherSettingsApplied(); }
    const TSettingsModel& Model() const { return FModel; }

private:
    void BuildSitesTab(QWidget* tab);
    void BuildProxyTab(QWidget* tab);
    void BuildCertificateTab(QWidget* tab);
    void BuildAdvancedTab(QWidget* tab);
    void FormCreate();

    TSiteList ActiveList() const;
    QListWidget* ActiveListBox() const;
    void ShowSites(TSiteList list);
    void ShowSANs();
    TProxyFields ProxyFields() const;
    void ShowProxy(const TProxyFields& fields);

    void pageControl1Change();
    void btnAddClick();
    void deleteBtnClick();
    void clearBtnClick();
    void btnProxyApply2Click();
    void btnProxyClearAll2Click();
    void btnPFXOpenClick();
    void btnPFXApplyClick();
    void btnPFXClearAllClick();
    void btnAddSANClick();
    void btnDeleteSANClick();
    void btnClearAllSANClick();
    void btnGenServerCertClick();
    void btnOpenCurServerCertClick();
    void btnPrintJobsThreadsApplyClick();

    // Connects a button to a handler whose errors end in the standard error box.
    void OnClick(QPushButton* button, void (TSettingsForm::*handler)());

    TSettingsModel FModel;

    QTabWidget* FTabSettings = nullptr;
    QWidget *FTabSheet1 = nullptr, *FTabSheet2 = nullptr, *FTabSheet3 = nullptr, *FTabAdvanced = nullptr;
    QLabel* FLabel1 = nullptr;
    QTabWidget* FPageControl1 = nullptr;
    QListWidget *FAllowedLst = nullptr, *FBlockedLst = nullptr;
    QLineEdit* FTxtURL = nullptr;
    QPushButton *FBtnAdd = nullptr, *FDeleteBtn = nullptr, *FClearBtn = nullptr;

    QLabel *FLabel2 = nullptr, *FLabel3 = nullptr, *FLabel4 = nullptr, *FLabel5 = nullptr, *FLabel6 = nullptr;
    QLineEdit *FTxtProxyHost = nullptr, *FTxtProxyPort = nullptr, *FTxtProxyUsername = nullptr,
              *FTxtProxyPassword = nullptr;
    QComboBox* FCboProxyAuth = nullptr;
    QCheckBox* FChkProxyAutoDetection = nullptr;
    QPushButton *FBtnProxyClearAll2 = nullptr, *FBtnProxyApply2 = nullptr;

    QGroupBox* FGbCA = nullptr;
    QLabel *FLabel7 = nullptr, *FLabel8 = nullptr;
    QLineEdit *FTxtPFXFilePath = nullptr, *FTxtPFXPassword = nullptr;
    QPushButton *FBtnPFXOpen = nullptr, *FBtnPFXApply = nullptr, *FBtnPFXClearAll = nullptr;
    QGroupBox* FGroupBox2 = nullptr;
    QListWidget* FLstSAN = nullptr;
    QLineEdit* FTxtSAN = nullptr;
    QPushButton *FBtnDeleteSAN = nullptr, *FBtnClearAllSAN = nullptr, *FBtnAddSAN = nullptr;
    QPushButton *FBtnOpenCurServerCert = nullptr, *FBtnGenServerCert = nullptr;

    QGroupBox* FGbPrintJobsWatcher = nullptr;
    QLabel* FLabel9 = nullptr;
    QSpinBox* FSePrintJobsWatcherThreads = nullptr;
    QPushButton* FBtnPrintJobsThreadsApply = nullptr;
};

// Opens the settings window modally over owner and returns whether it applied new print-jobs
// watcher settings (the tray window then replaces the watcher). A window that cannot be made is
// reported in the standard error box and gives false. reinstall installs the certificates anew
// (ReinstallCertificates with the tray window's elevated step) and throws ELarkError on failure.
bool ShowSettingsForm(QWidget* owner, std::function<void()> reinstall);
// The same with services of the caller's.
bool ShowSettingsForm(QWidget* owner, TSettingsServices services);

} // namespace lark
