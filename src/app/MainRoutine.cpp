// The main routine over Qt Widgets.
#include "app/MainRoutine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/AppWindows.h"
#include "app/CommandLine.h"
#include "app/MainForm.h"
#include "app/StartupServices.h"
#include "app/SystemTrustStep.h"
#include "common/Branding.h"
#include "common/Errors.h"
#include "common/Wmi.h"
#include "platform/Prompt.h"
#include "platform/SingleInstance.h"
#include "platform/SystemInfo.h"
#include "platform/TrustStore.h"
#include "platform/WmiProviders.h"

namespace lark {

namespace {

bool HasValue(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv)
{
    // Without a display the desktop platform plug-ins cannot start; the service still runs.
    if (!HasValue("DISPLAY") && !HasValue("WAYLAND_DISPLAY") && !HasValue("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::make_unique<QApplication>(argc, argv);
}

void QuitSignals(sigset_t& signals)
{
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
}

void ReleaseQuitSignals()
{
    sigset_t signals;
    QuitSignals(signals);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// Holds SIGTERM and SIGINT back from the start of the routine until TQuitOnSignal handles them,
// so that a stop request that comes while the program starts ends it cleanly, not by the default
// action. Threads started meanwhile (Qt's) inherit the mask, so the signals reach this thread.
class THoldQuitSignals
{
public:
    THoldQuitSignals()
    {
        sigset_t signals;
        QuitSignals(signals);
        ::pthread_sigmask(SIG_BLOCK, &signals, &FOld);
    }
    ~THoldQuitSignals() { ::pthread_sigmask(SIG_SETMASK, &FOld, nullptr); }
    THoldQuitSignals(const THoldQuitSignals&) = delete;
    THoldQuitSignals& operator=(const THoldQuitSignals&) = delete;

private:
    sigset_t FOld;
};

// Turns SIGTERM and SIGINT into a quit of the event loop, so that the program ends through its
// normal clean-up. The handler only writes to a pipe; the loop reads it.
class TQuitOnSignal
{
public:
    TQuitOnSignal()
    {
        if (::pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            ReleaseQuitSignals(); // the default action then ends the program
            return;
        }
        WriteEnd = FPipe[1];
        FNotifier = std::make_unique<QSocketNotifier>(FPipe[0], QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] {
            char buffer[16];
            while (::read(FPipe[0], buffer, sizeof buffer) > 0) { }
            QCoreApplication::quit();
        });
        struct sigaction action = {};
        action.sa_handler = &TQuitOnSignal::Handle;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &FOldTerm);
        ::sigaction(SIGINT, &action, &FOldInt);
        FInstalled = true;
        // A signal that came while they were held back (THoldQuitSignals) is handled now.
        ReleaseQuitSignals();
    }

    ~TQuitOnSignal()
    {
        if (FInstalled) {
            ::sigaction(SIGTERM, &FOldTerm, nullptr);
            ::sigaction(SIGINT, &FOldInt, nullptr);
        }
        FNotifier.reset();
        WriteEnd = -1;
        if (FPipe[0] >= 0) {
            ::close(FPipe[0]);
            ::close(FPipe[1]);
        }
    }

    TQuitOnSignal(const TQuitOnSignal&) = delete;
    TQuitOnSignal& operator=(const TQuitOnSignal&) = delete;

private:
    static void Handle(int)
    {
        const int saved = errno;
        if (WriteEnd >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(WriteEnd, &byte, 1);
        }
        errno = saved;
    }

    static inline volatile std::sig_atomic_t WriteEnd = -1;
    int FPipe[2] = { -1, -1 };
    std::unique_ptr<QSocketNotifier> FNotifier;
    struct sigaction FOldTerm = {};
    struct sigaction FOldInt = {};
    bool FInstalled = false;
};

// Puts the previous prompt back when the routine ends.
class TPromptInstaller
{
public:
    explicit TPromptInstaller(Prompt& prompt) : FPrevious(InstallPrompt(&prompt)) { }
    ~TPromptInstaller() { InstallPrompt(FPrevious); }
    TPromptInstaller(const TPromptInstaller&) = delete;
    TPromptInstaller& operator=(const TPromptInstaller&) = delete;

private:
    Prompt* FPrevious;
};

// The elevated run of the system-wide trust step: no GUI, no single-instance rule; the outcome in
// the exit code, the reason on standard error.
int RunSystemTrustStepMain(const std::string& pemFile)
{
    try {
        RunSystemTrustStep(pemFile, TTrustStorePaths());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", ProductName.c_str(), e.what());
        return 1;
    }
}

std::string AnotherInstanceText()
{
    const char* format = "Another instance of %s is already running.";
    const int length = std::snprintf(nullptr, 0, format, ProductName.c_str());
    std::string text(std::size_t(length > 0 ? length : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, ProductName.c_str());
    return text;
}

} // namespace

std::optional<int> ApplySingleInstanceRule(const TCommandLine& commandLine,
                                           TSingleInstance& instance,
                                           const std::function<void()>& beforeBox)
{
    // An instance that reinstalls the certificates runs beside any other and is not seen by them.
    if (commandLine.HasOption('c', "reinstall-certificates"))
        return std::nullopt;
    if (!instance.IsAnotherInstanceRunning())
        return std::nullopt;
    if (commandLine.HasOption('q', "quiet")) {
        if (beforeBox)
            beforeBox();
        ShowPrompt(AnotherInstanceText(), TMsgDlgType::mtInformation, mbOK);
    }
    return AnotherInstanceExitCode;
}

int RunMain(int& argc, char** argv, Prompt& prompt)
{
    const THoldQuitSignals holdQuitSignals;
    TBrandingValues brand = GetBrandingValues();
    ApplyDebugDefaults(brand);
    SetBrandingValues(brand);
    SetPromptCaption(ProductName);
    const TPromptInstaller promptInstaller(prompt);

    std::unique_ptr<QApplication> application;
    const auto ensureApplication = [&] {
        if (!QCoreApplication::instance())
            application = MakeApplication(argc, argv);
    };

    try {
        const TCommandLine commandLine(argc, argv);
        if (const auto pemFile = commandLine.GetOptionValue(InstallSystemTrustOption))
            return RunSystemTrustStepMain(*pemFile);
        TSingleInstance instance("tuniqueinstance_" + GetExecutableFileName());
        if (const auto exitCode = ApplySingleInstanceRule(commandLine, instance, ensureApplication))
            return *exitCode;

        RegisterSpoolerWmiProviders(WmiService());
        ensureApplication();
        auto* gui = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!gui)
            throw ELarkError("The program needs a GUI application object");
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Larkspur"));
        // The service lives in the tray: closing its windows does not end it.
        QApplication::setQuitOnLastWindowClosed(false);

        TStartupServices services;
        TMainForm mainForm(commandLine, services);
        mainForm.OnShowSettings = ShowSettingsWindow;
        mainForm.OnShowLogs = ShowLogsWindow;
        if (!mainForm.FormCreate())
            return 0;
        const TQuitOnSignal quitOnSignal;
        return QApplication::exec();
    } catch (const std::exception& e) {
        ensureApplication();
        ShowPrompt(e.what(), TMsgDlgType::mtError, mbOK);
        return 0;
    }
}

} // namespace lark
