// The tray window's start-up over the real services, recorded: every step is named in order, any
// one can be made to fail, the trust install stays inside a temporary root, the print-jobs
// watchers read scripted change sources, and scanning is absent. Each test gets its own data
// folder and a prompt that records the boxes and answers the site question from a script.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/CertVault.h"
#include "app/CommandLine.h"
#include "app/MainForm.h"
#include "app/StartupServices.h"
#include "app/ViewLogsModel.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/ConfigManager.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/PrivateFiles.h"
#include "service/PrintJobsWatcher.h"
#include "service/ScannersWatcher.h"
#include "service/ScriptedChangeSource.h"
#include "service/ServerThread.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedPrompt.h"

namespace lark::test {

// Records the boxes; answers the site question from its script (refusing beyond it).
class TSitePrompt : public TScriptedPrompt
{
public:
    void AnswerSite(TSiteAnswer answer) { FSiteAnswers.push_back(answer); }
    TSiteAnswer AskForSite(const std::string& site) override
    {
        AskedSites.push_back(site);
        if (FSiteAnswers.empty())
            return {};
        const TSiteAnswer answer = FSiteAnswers.front();
        FSiteAnswers.pop_front();
        return answer;
    }
    std::vector<std::string> AskedSites;

private:
    std::deque<TSiteAnswer> FSiteAnswers;
};

class TRecordingServices : public TStartupServices
{
public:
    explicit TRecordingServices(const std::string& root)
    {
        TrustPaths.NssDatabases = { root + "/nssdb" };
        TrustPaths.AnchorsFolder = root + "/anchors/";
        TrustPaths.UpdateAnchors = { "true" };
        TrustPaths.FirefoxInstallDirs = {};
        TrustPaths.FirefoxPolicyFolder = root + "/firefox/";
        std::filesystem::create_directories(TrustPaths.AnchorsFolder);
        Elevated = [this](const std::string&) {
            Step("Elevated");
            return false;
        };
    }

    std::vector<std::string> Steps;
    std::string FailAt;
    bool VaultPresentAtServerStart = false;
    std::vector<bool> ExplicitReinstalls;
    std::vector<std::thread::id> WatcherMadeOn;
    // The change source of each print-jobs watcher made, oldest first.
    std::vector<TScriptedChangeSource*> Sources;
    // Set on each new change source before its watcher starts.
    std::function<void(TScriptedChangeSource&)> PrepareSource;
    TMemoryEventLog* Log = nullptr;
    std::string VaultPath;

    void Step(const std::string& name)
    {
        Steps.push_back(name);
        if (name == FailAt)
            throw ELarkError("The step " + name + " failed");
    }
    // Where a step is in the recording; -1 when it did not run.
    int IndexOf(const std::string& name) const
    {
        for (std::size_t i = 0; i < Steps.size(); ++i)
            if (Steps[i] == name)
                return int(i);
        return -1;
    }

    void InitializeConfiguration() override
    {
        Step("InitializeConfiguration");
        TStartupServices::InitializeConfiguration();
    }
    std::unique_ptr<EventLog> CreateLogger() override
    {
        Step("CreateLogger");
        auto log = std::make_unique<TMemoryEventLog>(EventSourceName());
        Log = log.get();
        return log;
    }
    TVaultSettings VaultSettings(EventLog& logger) override
    {
        Step("VaultSettings");
        TVaultSettings settings = TStartupServices::VaultSettings(logger);
        settings.AuthorityKeyBits = 2048; // the tests' authorities need no strength, only speed
        VaultPath = settings.VaultPath;
        return settings;
    }
    bool VaultExists(const TVaultSettings& settings) override
    {
        Step("VaultExists");
        return TStartupServices::VaultExists(settings);
    }
    void ReinstallCertificates(const TVaultSettings& settings, bool explicitRequest) override
    {
        Step("ReinstallCertificates");
        ExplicitReinstalls.push_back(explicitRequest);
        TStartupServices::ReinstallCertificates(settings, explicitRequest);
    }
    TCertificateWithKey OpenVault(const TVaultSettings& settings) override
    {
        Step("OpenVault");
        return TStartupServices::OpenVault(settings);
    }
    void CreateGlobalPrinter(EventLog& logger) override
    {
        Step("CreateGlobalPrinter");
        TStartupServices::CreateGlobalPrinter(logger);
    }
    void FreeGlobalPrinter() override
    {
        Steps.push_back("FreeGlobalPrinter");
        TStartupServices::FreeGlobalPrinter();
    }
    void RegisterHandlers(THandlerFactory& factory) override
    {
        Step("RegisterHandlers");
        TStartupServices::RegisterHandlers(factory);
    }
    std::unique_ptr<THTTPSServerListeningThread> CreateServer(std::uint16_t port,
                                                              const std::string& caFile) override
    {
        Step("CreateServer");
        auto server = TStartupServices::CreateServer(port, caFile);
        server->RegisterGet = nullptr;
        return server;
    }
    void StartServer(THTTPSServerListeningThread& server) override
    {
        Step("StartServer");
        VaultPresentAtServerStart = std::filesystem::exists(VaultPath);
        TStartupServices::StartServer(server);
    }
    std::shared_ptr<TPrintJobsWatcher> CreatePrintJobsWatcher(EventLog& logger, int) override
    {
        Step("CreatePrintJobsWatcher");
        WatcherMadeOn.push_back(std::this_thread::get_id());
        auto source = std::make_unique<TScriptedChangeSource>();
        Sources.push_back(source.get());
        if (PrepareSource)
            PrepareSource(*source);
        return std::make_shared<TPrintJobsWatcher>(logger, 1, std::move(source));
    }
    void StartPrintJobsWatcher(TPrintJobsWatcher& watcher) override
    {
        Step("StartPrintJobsWatcher");
        TStartupServices::StartPrintJobsWatcher(watcher);
    }
    std::shared_ptr<TPrintersWatcher> CreatePrintersWatcher(EventLog& logger) override
    {
        Step("CreatePrintersWatcher");
        return TStartupServices::CreatePrintersWatcher(logger);
    }
    // Not started: its default-printer poll would ask a spooler that the tests do not run.
    void StartPrintersWatcher(TPrintersWatcher&) override { Step("StartPrintersWatcher"); }
    bool SubscribePrinterChanges(TPrintersWatcher& watcher,
                                 std::uint32_t mask,
                                 std::function<void(std::uint32_t flags)> changed) override
    {
        Step("SubscribePrinterChanges");
        return TStartupServices::SubscribePrinterChanges(watcher, mask, std::move(changed));
    }
    std::shared_ptr<TScannersWatcher> CreateScannersWatcher() override
    {
        Step("CreateScannersWatcher");
        throw TSWException("Twain is not installed.");
    }
};

// A fresh data folder, configuration store and prompt for each test; the server on a free port.
class TStartupTest : public ::testing::Test
{
protected:
    TStartupTest()
        : FRoot(NewRoot()), FDataHome((FRoot / "data").string()), FDataEnv("XDG_DATA_HOME", FDataHome),
          FInstalled(Prompt), Services(FRoot.string())
    {
        SetPromptCaption(ProductName);
        TConfigManager::Initialize();
        TConfigManager::SetString("Port", "0");
    }
    ~TStartupTest() override
    {
        std::error_code ec;
        std::filesystem::remove_all(FRoot, ec);
    }

    std::unique_ptr<TMainForm> MakeForm(std::vector<std::string> arguments = {})
    {
        auto form = std::make_unique<TMainForm>(TCommandLine(std::move(arguments)), Services);
        form->OnQuit = [this](int code) { QuitCodes.push_back(code); };
        return form;
    }

    // A form that started (the test fails otherwise), its server listening.
    std::unique_ptr<TMainForm> StartedForm()
    {
        auto form = MakeForm();
        const bool running = form->FormCreate();
        EXPECT_TRUE(running);
        if (running && form->Server())
            MainThread::PumpWhile([&] { return form->Server()->Status() != 1; });
        return form;
    }

    std::string DataFolder() const { return GetDataFolder(); }

    static std::filesystem::path NewRoot()
    {
        const auto root = std::filesystem::path(std::getenv("TMPDIR")) / NewTempName("startup");
        std::filesystem::create_directories(root);
        return root;
    }

    std::filesystem::path FRoot;
    std::string FDataHome;
    TScopedEnv FDataEnv;
    TSitePrompt Prompt;
    TScopedPrompt FInstalled;
    TRecordingServices Services;
    std::vector<int> QuitCodes;
};

} // namespace lark::test
