// The tray window: start-up, origin check, status, watchers and shutdown.
#include "app/MainForm.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <nlohmann/json.hpp>

#include "app/AboutBox.h"
#include "app/CertVault.h"
#include "app/CommandLineSettings.h"
#include "app/DefaultTexts.h"
#include "app/SiteQuestion.h"
#include "app/StartupServices.h"
#include "app/TrayIcon.h"
#include "app/TrayImages.h"
#include "app/UITranslations.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/JsonText.h"
#include "platform/ConfigManager.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/Prompt.h"
#include "platform/SitePermissions.h"
#include "printers/PrinterQueries.h"
#include "service/Certificates.h"
#include "service/HandlerFactory.h"
#include "service/OpenSslHandles.h"
#include "service/PrintJobsWatcher.h"
#include "service/PrintersWatcher.h"
#include "service/RsaKeyAhead.h"
#include "service/ScannersWatcher.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"

namespace lark {

namespace {

// The printers watcher's change flags.
constexpr std::uint32_t kPrinterAdded = 1u << 0;
// Bit 1, the changed default printer, has no constant of its own and appears only in the mask: 1 +
// 2 + 4 = 7.
constexpr std::uint32_t kPrinterDeleted = 1u << 2;
// Added, default changed and deleted.
constexpr std::uint32_t kPrinterChangeMask = 7;

QString QText(const std::string& text)
{
    return QString::fromStdString(text);
}

// A name that is not in the table comes back as its own text, so a menu entry is not left blank.
QString UIText(std::string_view name)
{
    return QText(DefaultUIText(name));
}

// Thrown by the start-up steps that end the program on purpose.
struct TEndStartup
{
};

// A decimal number without sign or blanks, or nothing.
bool ParseCount(const std::string& text, int& value)
{
    // Nine digits at most keep the sum within an int: the largest is 999999999. For "12x" the
    // result is false but value already holds 12, so the caller has to reset it.
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

// Makes only the tray icon and its actions; everything that can fail at start-up waits for
// FormCreate. The actions capture this, which holds because the window owns the tray icon.
TMainForm::TMainForm(TCommandLine commandLine, TStartupServices& services)
    : FCommandLine(std::move(commandLine)), FServices(services), FServerPort(std::uint16_t(BrandingPort)),
      FFactory(std::make_shared<THandlerFactory>())
{
    TTrayIcon::TActions actions;
    actions.About = [this] { AboutClick(); };
    actions.Settings = [this] { SitesMgrMenuItmClick(); };
    actions.Logs = [this] { ViewLogsMenuClick(); };
    actions.ReconfigureCertificates = [this] { ReconfigCertsItemClick(); };
    actions.AutoRestart = [this] { AutoRestartItemClick(); };
    actions.Exit = [this] { ExitItemClick(); };
    FTray = std::make_unique<TTrayIcon>(std::move(actions));
    FTray->SetHint(ProductName + " " + GetFileVersionShort());
}

TMainForm::~TMainForm()
{
    // First of all, so that callbacks still queued or subscribed find their weak pointer expired
    // and leave the window alone.
    FAlive.reset();
    // The server first: its connections end here, and with them their routers and handlers,
    // which still ask for the watchers while they go.
    FServer.reset();
    // The watchers were made with a reference to the logger, so they are released while it still
    // exists.
    SetWatchers({});
    if (FPrinterMade)
        FServices.FreeGlobalPrinter();
    FTray.reset();
    // The configuration store and the main-thread error sink hold plain pointers to the logger, so
    // both are detached before it is freed.
    if (FLogger) {
        TConfigManager::SetLogger(nullptr);
        MainThread::SetErrorSink({});
    }
    FLogger.reset();
}

// Runs the start-up and turns its outcome into one answer: true to go on, false to end the
// program. False covers a failure as well as a command such as --version that has done its work;
// only a failure shows an error box.
bool TMainForm::FormCreate()
{
    try {
        RunStartup();
        return true;
    } catch (const TEndStartup&) {
        return false;
    } catch (const std::exception& e) {
        // A failure before RunStartup has made the logger reaches only the box.
        if (FLogger)
            FLogger->Error(e.what());
        ShowPrompt(e.what(), TMsgDlgType::mtError, mbOK);
        return false;
    } catch (...) {
        ShowPrompt("The program could not start", TMsgDlgType::mtError, mbOK);
        return false;
    }
}

void TMainForm::RunStartup()
{
    // The server's fresh key takes most of the start-up: it is made while the steps before it run.
    TRsaKeyAhead serverKey(ServerKeyBits);
    // Comes before the steps that read the store, among them the port, the thread count and the
    // AutoRestart state.
    FServices.InitializeConfiguration();
    LoadTranslations(GetUILanguage());
    if (QGuiApplication::instance())
        QGuiApplication::setApplicationDisplayName(QText(ProductName));
    FTray->AboutItem().setText(UIText("sysMenuAbout") + QLatin1Char(' ') + QText(ProductName));
    FLogger = FServices.CreateLogger();
    TConfigManager::SetLogger(FLogger.get());
    EventLog* logger = FLogger.get();
    // The sink keeps a raw pointer; the destructor clears it before the logger goes.
    MainThread::SetErrorSink([logger](std::string_view text) { logger->Error(text); });

    // Answered before the vault is looked at, so asking for the version creates no certificates.
    if (FCommandLine.HasOption('v', "version")) {
        ShowPrompt(GetFileVersionText(), TMsgDlgType::mtInformation, mbOK);
        throw TEndStartup();
    }
    const TVaultSettings vault = FServices.VaultSettings(*FLogger);
    // A request of its own: it ends the program afterwards, so other settings on the same command
    // line are not applied.
    if (FCommandLine.HasOption('c', "reinstall-certificates")) {
        FServices.ReinstallCertificates(vault, true);
        throw TEndStartup();
    }
    if (FCommandLine.HasOption('d', "debug"))
        FLogger->Info(ProductName + " " + GetFileVersionText() + " started in debug mode");
    // A first start installs the trust of the user's own; a refused system-wide step is only
    // the vault's warning, so nobody is kept from starting by a declined elevation.
    if (!FServices.VaultExists(vault))
        FServices.ReinstallCertificates(vault, false);

    // A run that changes settings only stores them and ends; the next start uses them. The box
    // appears only with --verbose, so scripts can run it silently.
    const std::vector<std::string> changes = ApplyCommandLineSettings(FCommandLine);
    if (!changes.empty()) {
        if (FCommandLine.HasOption("verbose"))
            ShowPrompt(ConfigurationsUpdatedText(changes), TMsgDlgType::mtInformation, mbOK);
        throw TEndStartup();
    }

    // A bad port does not stop the start: with 70000 the error is logged and the branding port
    // stays. Port 0 is accepted, and the status text then takes the number from the bound socket.
    try {
        const std::int32_t port = TConfigManager::GetInteger("Port", FServerPort);
        if (port < 0 || port > 65535)
            throw ELarkError("The port " + std::to_string(port) + " is not in 0 to 65535");
        FServerPort = std::uint16_t(port);
    } catch (const std::exception& e) {
        FLogger->Error(std::string("Error trying to change server port: ") + e.what());
    }

    // The tray icon is shown only now, after every command that ends the program, so those runs do
    // not flash an icon.
    SetupTrayMenu();
    FServices.CreateGlobalPrinter(*FLogger);
    // Set only after the call returned, so the destructor does not free a printer whose creation
    // threw.
    FPrinterMade = true;

    FServer = FServices.CreateServer(FServerPort, GetCACertCopyPath(vault));
    // The watchers are only made and connected here. They start in StartWatchers, after the change
    // sink is in place.
    TWatchers watchers;
    watchers.PrintJobs = FServices.CreatePrintJobsWatcher(*FLogger, PrintJobsWatcherThreads());
    watchers.Printers = FServices.CreatePrintersWatcher(*FLogger);
    // The printers watcher hears of printers through the print-jobs watcher's subscription; a
    // replacing print-jobs watcher takes the connection over.
    if (watchers.PrintJobs && watchers.Printers)
        watchers.PrintJobs->SetPrinterChangeSink(watchers.Printers->ChangeSink());
    // Published before the server starts, because routers ask the window for the watchers.
    SetWatchers(watchers);

    // The server's store holds only a fresh server certificate; the authority with its key
    // stays with the window for the routers.
    auto authority = std::make_shared<TCertificateWithKey>(FServices.OpenVault(vault));
    const TCertificateWithKey serverCertificate
        = CreateServerCertificate(*authority, vault, serverKey.Take());
    // The server gets its certificate before it starts. The same authority then moves to
    // FCAStorage, which CheckOrigin hands to each router.
    FServer->CertStorage = MakeServerCertStorage(serverCertificate, *authority);
    FCAStorage = std::move(authority);

    FServices.RegisterHandlers(*FFactory);
    // These callbacks capture this. They stay valid because the destructor ends the server before
    // the members they use.
    FServer->OnCheckOrigin
        = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
              return CheckOrigin(origin, connection->RequestPath(), connection);
          };
    FServer->OnStatus = [this](int status) { ServerStatusChanged(status); };
    FServer->OnError = [this](const std::string& text) { FLogger->Error(text); };
    // Comes after the certificate, the handlers, the watchers and the callbacks, since a
    // connection may arrive at once and needs all of them.
    FServices.StartServer(*FServer);

    StartWatchers();
    SubscribePrinterChanges();
}

void TMainForm::SetupTrayMenu()
{
    // The entry is hidden, but its tick still follows the stored setting.
    FTray->AutoRestartItem().setVisible(false);
    FTray->AutoRestartItem().setChecked(TConfigManager::GetBoolean("AutoRestart", true));
    FTray->VersionMenu().setText(UIText("sysMenuVersion") + QStringLiteral(": ")
                                 + QText(GetFileVersionText()));
    FTray->Show();
    FTray->LogsItem().setVisible(true);
    FTray->ReconfigCertsItem().setVisible(false);
    FTray->ExitItem().setText(UIText("sysMenuQuit"));
    FTray->LogsItem().setText(UIText("sysMenuLogs"));
    FTray->SettingsItem().setText(UIText("sysMenuSettings"));
}

// The thread count for a new print-jobs watcher, read at every creation so that a reset picks up a
// changed setting. "4" gives 4, an empty setting gives 0 without a warning, and "abc" gives 0 with
// one.
int TMainForm::PrintJobsWatcherThreads()
{
    const std::string text = TConfigManager::GetString("PrintJobsWatcherMaxThreads", "");
    int count = 0;
    if (!text.empty() && !ParseCount(text, count)) {
        FLogger->Warning("The setting PrintJobsWatcherMaxThreads \"" + text
                         + "\" is not a number; the print-jobs watcher uses one thread per processor");
        // Drops the digits that ParseCount may have stored before it met a wrong character.
        count = 0;
    }
    return count;
}

// Each watcher has its own try block: one that cannot start is logged and the others still run, so
// the program works with fewer watchers.
void TMainForm::StartWatchers()
{
    const TWatchers watchers = GetWatchers();
    try {
        if (watchers.PrintJobs)
            FServices.StartPrintJobsWatcher(*watchers.PrintJobs);
    } catch (const std::exception& e) {
        FLogger->Error(e.what());
    }
    try {
        if (watchers.Printers)
            FServices.StartPrintersWatcher(*watchers.Printers);
    } catch (const std::exception& e) {
        FLogger->Error(e.what());
    }
    try {
        auto scanners = FServices.CreateScannersWatcher();
        // Taken only for the assignment; the watcher is created before it, so other threads do not
        // wait for that.
        std::lock_guard lock(FWatchersLock);
        FWatchers.Scanners = std::move(scanners);
    } catch (const std::exception& e) {
        FLogger->Error(e.what());
    }
}

void TMainForm::SubscribePrinterChanges()
{
    const TWatchers watchers = GetWatchers();
    // The subscription may outlive the window. The callback therefore holds a weak pointer and
    // checks it before it uses this.
    const std::weak_ptr<char> alive = FAlive;
    if (watchers.Printers
        && FServices.SubscribePrinterChanges(*watchers.Printers, kPrinterChangeMask,
                                             [this, alive](std::uint32_t flags) {
                                                 if (!alive.expired())
                                                     PrintersChanged(flags);
                                             }))
        return;
    // Reached both without a printers watcher and when the subscription is refused.
    FLogger->Warning("Printer watcher is not running. Can't update printer changes");
}

void TMainForm::PrintersChanged(std::uint32_t flags)
{
    // The bits tested are 1 + 4 = 5. A changed default alone is 2, and 2 & 5 is 0, so no reset
    // follows; 3, an added printer that is also the new default, gives 1 and goes on.
    if ((flags & (kPrinterAdded | kPrinterDeleted)) == 0)
        return;
    // One reset serves every change that came before it runs.
    if (FResetPending.exchange(true))
        return;
    const std::weak_ptr<char> alive = FAlive;
    // The reset runs later on the main thread, so the notifying watcher is not replaced from
    // inside its own callback. The window may be gone by then, hence the second check.
    MainThread::Post([this, alive] {
        if (alive.expired())
            return;
        // Cleared before the reset, so a change that arrives during it posts another one. Clearing
        // it afterwards would lose that change.
        FResetPending = false;
        ResetPrintJobsWatcher();
    });
}

// Replaces the print-jobs watcher in an order that keeps the old one in service until the new one
// runs. If creating or starting the replacement throws, FWatchers is untouched and the old watcher
// stays in use.
void TMainForm::ResetPrintJobsWatcher()
{
    try {
        // This share keeps the old watcher alive through the takeover and past the exchange below.
        std::shared_ptr<TPrintJobsWatcher> previous = GetWatchers().PrintJobs;
        auto replacement = FServices.CreatePrintJobsWatcher(*FLogger, PrintJobsWatcherThreads());
        FServices.StartPrintJobsWatcher(*replacement);
        // The jobs that pages follow keep reaching them: the new watcher takes over the old
        // one's subscriptions, and routers ask the window for the watcher at every use.
        if (previous)
            replacement->TakeOver(*previous);
        {
            std::lock_guard lock(FWatchersLock);
            FWatchers.PrintJobs = std::move(replacement);
        }
        // Drops this share outside the lock, so a watcher that ends here cannot block callers of
        // GetWatchers.
        previous.reset();
        FLogger->Info("Print Jobs Watcher reset succeeded.");
    } catch (const std::exception& e) {
        FLogger->Error(std::string("Print Jobs Watcher reset failed! ") + e.what());
    }
}

// Returns a copy made under the lock. The caller's shares keep a watcher alive even if it is
// replaced meanwhile, so the caller may use it without the lock.
TWatchers TMainForm::GetWatchers() const
{
    std::lock_guard lock(FWatchersLock);
    return FWatchers;
}

void TMainForm::SetWatchers(TWatchers watchers)
{
    // Declared outside the locked block so that it is destroyed after the lock is released.
    // FWatchersLock is not held while a watcher ends, so GetWatchers can still be called then.
    TWatchers previous;
    {
        std::lock_guard lock(FWatchersLock);
        previous = std::exchange(FWatchers, std::move(watchers));
    }
    // The replaced watchers end here, outside the lock.
}

// Decides whether a new connection may stay. Two information requests are answered directly; every
// other path needs a permitted site and then gets a welcome message and a router. Being noexcept,
// it has to turn every exception into a logged refusal, because one that escaped would end the
// process.
bool TMainForm::CheckOrigin(const std::string& origin,
                            const std::string& requestPath,
                            const std::shared_ptr<Connection>& connection) noexcept
{
    try {
        // The name may stand anywhere in the path. This request and the next are answered before
        // the site permission is looked up, so they raise no question to the user.
        if (requestPath.find("getClientAppInfo") != std::string::npos) {
            connection->SendText(ToJSONText(GetClientAppInfo()));
            return true;
        }
        if (requestPath.find("getInstances") != std::string::npos) {
            connection->SendText(ToJSONText(FServer ? FServer->GetInstancesJSON() : Json::object()));
            return true;
        }
        const int permission = CheckSitePermission(origin);
        // The user is asked only about a site that is not listed. A listed one is decided by its
        // entry, so a site once denied is refused without a question.
        const bool accepted
            = permission == SiteAllowed || (permission == SiteNotListed && AskForSite(origin));
        if (!accepted)
            return false;
        Json welcome = Json::object();
        welcome["version"] = GetFileVersionText();
        welcome["connection"] = "CONNECTED";
        // Sent before the router exists, so the welcome precedes anything the router sends.
        connection->SendText(ToJSONText(welcome));
        // The router installs itself as the connection's listener, which keeps it alive.
        TSubscriberManager::Create(this, *FLogger, connection, FFactory, FCAStorage);
        return true;
    } catch (const std::exception& e) {
        if (FLogger)
            FLogger->Error("The connection of " + origin + " was refused: " + e.what());
    } catch (...) {
        if (FLogger)
            FLogger->Error("The connection of " + origin + " was refused");
    }
    return false;
}

// Shows the server's state in the tray: 0 waiting for the port, 1 listening, 2 downloading.
// Another value changes neither text nor image and only sets the hint again.
void TMainForm::ServerStatusChanged(int status)
{
    // Before the socket is bound, the port it is waiting for.
    const std::uint16_t bound = FServer ? FServer->BoundPort() : 0;
    // BoundPort gives 0 until the socket is bound. With 27500 configured the waiting text shows
    // 27500; with 0 configured the real number appears once it is known.
    const std::string port = std::to_string(bound != 0 ? bound : FServerPort);
    switch (status) {
    case 0:
        FTray->StatusMenu().setText(QText(SubstitutePort(DefaultUIText("sysMenuWSSWaiting"), port)));
        FTray->SetImage(TrayImageOffline);
        break;
    case 1:
        FTray->StatusMenu().setText(
            QText(SubstitutePort(DefaultUIText("sysMenuWSSPort"), port) + " - " + GetComputerNameText()));
        FTray->StatusMenu().setChecked(true);
        FTray->SetImage(TrayImageOnline);
        break;
    case 2:
        FTray->StatusMenu().setText(UIText("sysMenuWSSDownloadingData"));
        FTray->SetImage(TrayImageDownload);
        break;
    default:
        break;
    }
    FTray->SetHint(ProductName + " " + GetFileVersionShort());
}

void TMainForm::AboutClick()
{
    // Made at the first click: most runs never show it.
    if (!FAboutBox)
        FAboutBox = std::make_unique<TAboutBox>();
    FAboutBox->ShowModal();
}

void TMainForm::SitesMgrMenuItmClick()
{
    // A true result means new print-jobs-watcher settings were applied, and they take effect only
    // in a watcher made after that. Without a callback the click does nothing.
    if (OnShowSettings && OnShowSettings(*this))
        ResetPrintJobsWatcher();
}

void TMainForm::ViewLogsMenuClick()
{
    if (OnShowLogs)
        OnShowLogs(*this);
}

// Collects the vault settings anew, so a vault path or local address changed since the start is
// taken into account. Errors pass to the caller, here the menu click or the settings window.
void TMainForm::ReinstallCertificates()
{
    FServices.ReinstallCertificates(FServices.VaultSettings(*FLogger), true);
}

void TMainForm::ReconfigCertsItemClick()
{
    try {
        ReinstallCertificates();
        ShowPrompt(DefaultUIText("msgWSSInstalledCertsOK"), TMsgDlgType::mtInformation, mbOK);
    } catch (const std::exception& e) {
        // Called directly because this box has a title of its own. Without a current prompt the
        // failure is not displayed.
        Prompt* prompt = CurrentPrompt();
        if (prompt)
            prompt->ShowMessage(ProductName + "- Error",
                                DefaultUIText("msgWSSInstalledCertsError") + " " + e.what(),
                                TMsgDlgType::mtError, mbOK);
    }
}

void TMainForm::AutoRestartItemClick()
{
    const bool value = !TConfigManager::GetBoolean("AutoRestart", false);
    try {
        TConfigManager::SetBoolean("AutoRestart", value);
    } catch (const std::exception& e) {
        // Logged here, since an exception must not travel out of a menu action into Qt's event
        // loop.
        FLogger->Error(e.what());
    }
    FTray->AutoRestartItem().setChecked(value);
}

// Ends the program from the menu: it stops the server, writes out the log and then leaves through
// OnQuit, or directly when no callback is set.
void TMainForm::ExitItemClick()
{
    // Disabled first, so a second click during the shutdown cannot start it again.
    FTray->ExitItem().setEnabled(false);
    FTray->ExitItem().setText(UIText("sysMenuWSSClosing"));
    if (FServer)
        FServer->Terminate();
    // Done before leaving, because std::_Exit runs no destructors, and the one that would close
    // the log is among them. For another kind of logger the cast gives null and nothing is
    // flushed.
    if (auto* file = dynamic_cast<TFileEventLog*>(FLogger.get()))
        file->Flush();
    if (OnQuit)
        OnQuit(QuitExitCode);
    else
        std::_Exit(QuitExitCode);
}

} // namespace lark
