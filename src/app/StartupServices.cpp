// The system's start-up services.
#include "app/StartupServices.h"

#include <sys/stat.h>

#include "app/CertVault.h"
#include "app/HTTPSetup.h"
#include "app/HandlerRegistry.h"
#include "app/SystemTrustStep.h"
#include "app/ViewLogsModel.h"
#include "common/CorUtils.h"
#include "platform/ConfigManager.h"
#include "platform/EventLog.h"
#include "platform/SitePermissions.h"
#include "platform/SpoolerNotifications.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "printers/PrinterIcons.h"
#include "service/HandlerFactory.h"
#include "service/OpenSslHandles.h"
#include "service/PrintJobsWatcher.h"
#include "service/PrintersWatcher.h"
#include "service/ScannersWatcher.h"
#include "service/ServerThread.h"

namespace lark {

namespace {

// The size code of the icons that the printer queries give by default (large, 32 pixels).
constexpr std::int32_t kDefaultIconSize = 2;

} // namespace

// Both members are read at each ReinstallCertificates call, so a value put in their place after
// construction counts from the next call on.
TStartupServices::TStartupServices() : TrustPaths(GetTrustStorePaths()), Elevated(InstallSystemTrustElevated)
{
}

TStartupServices::~TStartupServices() = default;

void TStartupServices::InitializeConfiguration()
{
    // The store comes first: VaultSettings takes its two values from it, so this step has to run
    // before that one.
    TConfigManager::Initialize();
    InstallHTTPServices();
    MigrateSiteLists();
}

std::unique_ptr<EventLog> TStartupServices::CreateLogger()
{
    return std::make_unique<TFileEventLog>(DefaultEventLogPath(), EventSourceName(),
                                           TFileEventLog::DefaultMaxFileSize, SendToSystemJournal);
}

TVaultSettings TStartupServices::VaultSettings(EventLog& logger)
{
    TVaultSettings settings = GetVaultSettings(TConfigManager::GetString("VaultFilePath", ""),
                                               TConfigManager::GetString("VaultPassword", ""));
    // The settings keep a pointer to logger and a callback that refers to it, so logger must
    // outlive the returned settings and every copy of them.
    settings.Logger = &logger;
    settings.OnWarning = [&logger](const std::string& text) { logger.Warning(text); };
    return settings;
}

bool TStartupServices::VaultExists(const TVaultSettings& settings)
{
    struct stat info
    {
    };
    // Whatever stat finds at the path counts, a folder as well as a file. A failed call counts as
    // "no vault", whether the path is missing or a folder on the way to it cannot be searched.
    return ::stat(settings.VaultPath.c_str(), &info) == 0;
}

void TStartupServices::ReinstallCertificates(const TVaultSettings& settings, bool explicitRequest)
{
    ReinstallCertificatesChecked(settings, TrustPaths, Elevated, explicitRequest);
}

TCertificateWithKey TStartupServices::OpenVault(const TVaultSettings& settings)
{
    // The namespace is needed: inside the class a bare OpenVault would find this member again and
    // recurse without end.
    return lark::OpenVault(settings);
}

void TStartupServices::CreateGlobalPrinter(EventLog& logger)
{
    // Outside the try on purpose of the split: a failure here reaches the caller and stops the
    // step, while a failure to load the icons ends as a warning in the log.
    MakeGlobalPrinter();
    try {
        LoadPrinterIcons(kDefaultIconSize);
    } catch (const std::exception& e) {
        // The pages get printers without icons; printing is not affected.
        logger.Warning(std::string("The printer icons could not be loaded: ") + e.what());
    }
}

void TStartupServices::FreeGlobalPrinter()
{
    // Reverse order of CreateGlobalPrinter. The call below needs its namespace for the same reason
    // as in OpenVault.
    FreePrinterIcons();
    lark::FreeGlobalPrinter();
}

void TStartupServices::RegisterHandlers(THandlerFactory& factory)
{
    RegisterAllHandlers(factory);
}

std::unique_ptr<THTTPSServerListeningThread> TStartupServices::CreateServer(std::uint16_t port,
                                                                            const std::string& caFile)
{
    // The hook is set before the server is handed out, hence before StartServer can run it. It
    // holds its own copy of caFile, because the caller's string may be gone by the time the hook
    // is called.
    auto server = std::make_unique<THTTPSServerListeningThread>(port);
    // A client of its own that trusts our authority: the instance on the default port shows a
    // certificate of it, and no other request of the process trusts less than the system's roots.
    server->RegisterGet
        = [caFile](const std::string& url, const std::string& query) { GetTrustingOnly(url, query, caFile); };
    return server;
}

void TStartupServices::StartServer(THTTPSServerListeningThread& server)
{
    server.Start();
}

std::shared_ptr<TPrintJobsWatcher> TStartupServices::CreatePrintJobsWatcher(EventLog& logger, int threads)
{
    return std::make_shared<TPrintJobsWatcher>(logger, threads, NewSpoolerChangeSource());
}

void TStartupServices::StartPrintJobsWatcher(TPrintJobsWatcher& watcher)
{
    watcher.Start();
}

std::shared_ptr<TPrintersWatcher> TStartupServices::CreatePrintersWatcher(EventLog& logger)
{
    return std::make_shared<TPrintersWatcher>(logger);
}

void TStartupServices::StartPrintersWatcher(TPrintersWatcher& watcher)
{
    watcher.Start();
}

bool TStartupServices::SubscribePrinterChanges(TPrintersWatcher& watcher,
                                               std::uint32_t mask,
                                               std::function<void(std::uint32_t)> changed)
{
    // Narrows the watcher's three-argument callback to the flags; the printer details and the bool
    // are dropped. The callback is moved into the subscription, so what it refers to must live as
    // long as the watcher may call it.
    watcher.Subscribe(mask,
                      [changed = std::move(changed)](std::uint32_t flags, const TExtendedInfoPrinter&, bool) {
                          changed(flags);
                      });
    // This version has no false result: an exception from Subscribe passes to the caller, and
    // false is left to overrides that make no subscription.
    return true;
}

std::shared_ptr<TScannersWatcher> TStartupServices::CreateScannersWatcher()
{
    return std::make_shared<TScannersWatcher>();
}

} // namespace lark
