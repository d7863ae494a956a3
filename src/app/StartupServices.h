// What the tray window's start-up and shutdown reach outside the window: the configuration store,
// the event log, the vault and the trust install, the printer object, the handlers, the server
// and the watchers. The desktop uses this class as it is; tests derive from it to record the
// order of the steps, to keep the trust install inside a temporary root, or to fail a step.
// GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/TrustStore.h"

namespace lark {

class EventLog;
class THandlerFactory;
class THTTPSServerListeningThread;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TScannersWatcher;
struct TCertificateWithKey;
struct TVaultSettings;

class TStartupServices
{
public:
    TStartupServices();
    virtual ~TStartupServices();
    TStartupServices(const TStartupServices&) = delete;
    TStartupServices& operator=(const TStartupServices&) = delete;

    // The trust stores of ReinstallCertificates; the user's and the system's by default.
    TTrustStorePaths TrustPaths;
    // The elevated run of the system-wide trust step; InstallSystemTrustElevated by default.
    std::function<bool(const std::string& pemFile)> Elevated;

    // TConfigManager::Initialize, then the HTTP client's services and the site lists' migration.
    virtual void InitializeConfiguration();
    // The program's event log: the file log with its journal copy.
    virtual std::unique_ptr<EventLog> CreateLogger();
    // The vault settings of the configuration ("VaultFilePath", "VaultPassword"), with logger
    // getting the certificates' warnings.
    virtual TVaultSettings VaultSettings(EventLog& logger);
    virtual bool VaultExists(const TVaultSettings& settings);
    // ReinstallCertificatesChecked with TrustPaths and Elevated.
    virtual void ReinstallCertificates(const TVaultSettings& settings, bool explicitRequest);
    virtual TCertificateWithKey OpenVault(const TVaultSettings& settings);
    // MakeGlobalPrinter and the printer icons; FreeGlobalPrinter.
    virtual void CreateGlobalPrinter(EventLog& logger);
    virtual void FreeGlobalPrinter();
    // RegisterAllHandlers.
    virtual void RegisterHandlers(THandlerFactory& factory);
    // The server on port, not started; its instance registration trusts our authority's copy
    // caFile.
    virtual std::unique_ptr<THTTPSServerListeningThread> CreateServer(std::uint16_t port,
                                                                      const std::string& caFile);
    virtual void StartServer(THTTPSServerListeningThread& server);
    // The print-jobs watcher with threads notification threads (0: one per processor), not started.
    virtual std::shared_ptr<TPrintJobsWatcher> CreatePrintJobsWatcher(EventLog& logger, int threads);
    virtual void StartPrintJobsWatcher(TPrintJobsWatcher& watcher);
    // The printers watcher, not started, and its change subscription (false: none was made).
    virtual std::shared_ptr<TPrintersWatcher> CreatePrintersWatcher(EventLog& logger);
    virtual void StartPrintersWatcher(TPrintersWatcher& watcher);
    // changed gets the change flags within mask, on the watcher's thread.
    virtual bool SubscribePrinterChanges(TPrintersWatcher& watcher,
                                         std::uint32_t mask,
                                         std::function<void(std::uint32_t flags)> changed);
    // Throws TSWException where no scanning runs.
    virtual std::shared_ptr<TScannersWatcher> CreateScannersWatcher();
};

} // namespace lark
