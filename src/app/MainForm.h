// TMainForm: the tray window. It runs the whole start-up (FormCreate), owns the event log, the
// server, the watchers and the authority, decides whether a connecting page is accepted and
// creates one router per accepted connection, follows the server's status in the tray, and shuts
// everything down in order when it is destroyed.
//
// Threads: GUI thread, except GetWatchers (any thread; a leaf lock of its own guards the
// watchers) and PrintersChanged (the printers watcher's thread: it only posts the reset).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/CommandLine.h"
#include "service/SubscriptionBase.h"

namespace lark {

class Connection;
class EventLog;
class TAboutBox;
class THandlerFactory;
class THTTPSServerListeningThread;
class TStartupServices;
class TTrayIcon;

// The exit code of Quit.
inline constexpr int QuitExitCode = 200;

class TMainForm final : public MainWindow
{
public:
    // What the menu's Settings and Logs items open; set by whoever builds those windows. Each gets
    // the window and returns true when the settings window applied new print-jobs-watcher settings.
    std::function<bool(TMainForm&)> OnShowSettings;
    std::function<void(TMainForm&)> OnShowLogs;
    // Ends the process on Quit; std::_Exit by default, tests record the code instead.
    std::function<void(int)> OnQuit;

    // services must outlive the window. Builds the tray icon and its menu (not shown yet).
    TMainForm(TCommandLine commandLine, TStartupServices& services);
    // Destroys the server first (its connections end and their routers go), then the watchers,
    // then the printer object, and the event log last, so that its last entries are written.
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // The start-up. True when the system now runs; false when the program is to end with exit
    // code 0: after "version", "reinstall-certificates", a changed setting, or an error, which
    // is shown in an error box first.
    bool FormCreate();

    // The server's origin check. A request path with "getClientAppInfo" or "getInstances" gets
    // its answer whatever the origin, and the connection stays open without a router. Otherwise
    // the site lists decide, or the site question for a site that no list names; an accepted
    // page gets {"version": ..., "connection": "CONNECTED"} and a router. Any failure refuses.
    bool CheckOrigin(const std::string& origin,
                     const std::string& requestPath,
                     const std::shared_ptr<Connection>& connection) noexcept;
    // 0 waiting, 1 listening, 2 receiving data.
    void ServerStatusChanged(int status);

    // A printer added (bit 0) or deleted (bit 2) replaces the print-jobs watcher on the GUI
    // thread; resets that pile up while one is pending become one. Any thread; never waits.
    void PrintersChanged(std::uint32_t flags);
    // Replaces the print-jobs watcher: the new one takes over the job subscriptions of the old.
    void ResetPrintJobsWatcher();

    TWatchers GetWatchers() const override;

    // Installs the certificates anew, the system-wide step included (an explicit reinstall: a
    // refused elevation raises its text).
    void ReinstallCertificates();

    // The menu.
    void AboutClick();
    void SitesMgrMenuItmClick();
    void ViewLogsMenuClick();
    void ReconfigCertsItemClick();
    void AutoRestartItemClick();
    void ExitItemClick();

    std::uint16_t ServerPort() const { return FServerPort; }
    THTTPSServerListeningThread* Server() const { return FServer.get(); }
    EventLog* Logger() const { return FLogger.get(); }
    TTrayIcon& Tray() { return *FTray; }

private:
    void RunStartup();
    void SetupTrayMenu();
    // "PrintJobsWatcherMaxThreads": empty gives 0 (one per processor); a text that is no number
    // is logged and gives 0 too, so one bad value cannot stop the program.
    int PrintJobsWatcherThreads();
    void StartWatchers();
    void SubscribePrinterChanges();
    void SetWatchers(TWatchers watchers);

    TCommandLine FCommandLine;
    TStartupServices& FServices;
    std::uint16_t FServerPort;
    std::unique_ptr<EventLog> FLogger;
    std::unique_ptr<TTrayIcon> FTray;
    std::unique_ptr<TAboutBox> FAboutBox;
    std::shared_ptr<THandlerFactory> FFactory;
    std::shared_ptr<const TCertificateWithKey> FCAStorage;
    std::unique_ptr<THTTPSServerListeningThread> FServer;
    bool FPrinterMade = false;

    // The leaf lock of the watchers: never held while calling out.
    mutable std::mutex FWatchersLock;
    TWatchers FWatchers;

    // A reset is posted and has not run yet.
    std::atomic<bool> FResetPending { false };
    // Posted work checks it: the window may be gone when it runs.
    std::shared_ptr<char> FAlive = std::make_shared<char>(0);
};

} // namespace lark
