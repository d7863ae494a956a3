// The tray window's start-up: the command line, the order of the steps, a missing vault, the
// error trap, lenient settings and the print-jobs watcher's reset.
#include <atomic>
#include <fstream>
#include <thread>

#include <QAction>
#include <gtest/gtest.h>

#include "StartupFixture.h"
#include "app/MainForm.h"
#include "app/SystemTrustStep.h"
#include "app/TrayIcon.h"
#include "platform/SystemInfo.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

// Texts come back in the order the boxes were shown, so comparing the whole vector also catches a
// box too many, too few or out of turn.
std::vector<std::string> Texts(const TScriptedPrompt& prompt)
{
    std::vector<std::string> texts;
    for (const auto& call : prompt.Calls())
        texts.push_back(call.Text);
    return texts;
}

// The type must match exactly, while the text may stand anywhere in the message. A null log counts
// as "not logged", so an EXPECT_FALSE on this also passes when no logger was made.
bool Logged(const TMemoryEventLog* log, TEventType type, const std::string& text)
{
    if (!log)
        return false;
    for (const auto& entry : log->Entries())
        if (entry.Type == type && entry.Message.find(text) != std::string::npos)
            return true;
    return false;
}

using StartupCommandLine = TStartupTest;

TEST_F(StartupCommandLine, OptionsTable)
{
    // Passed to GetString as the default, so a deleted key reads back as this marker and can't be
    // mistaken for a stored value.
    const auto absent = std::string("<absent>");
    const struct
    {
        const char* Name;
        std::vector<std::string> Arguments;
        // Expected result of FormCreate, and also whether StartServer may appear among the
        // recorded steps.
        bool Runs;
        std::vector<std::string> Boxes;
        // Null for rows that have no stored value to check.
        const char* Key;
        std::string Stored;
    } rows[] = {
        { "version short", { "-v" }, false, { GetFileVersionText() }, nullptr, "" },
        { "version long", { "--version" }, false, { GetFileVersionText() }, nullptr, "" },
        { "port silent", { "--Port=27500" }, false, {}, "Port", "27500" },
        { "port verbose",
          { "--Port=27500", "--verbose" },
          false,
          { "Configurations updated: \r\n\r\nPort=27500\r\n" },
          "Port",
          "27500" },
        { "last occurrence counts", { "--Port=1", "--Port=2" }, false, {}, "Port", "2" },
        { "value as the next argument",
          { "-ProxyHost", "proxy.test" },
          false,
          {},
          "ProxyHost",
          "proxy.test" },
        { "delete in capitals",
          { "--ProxyHost=DELETE", "--verbose" },
          false,
          { "Configurations updated: \r\n\r\nProxyHost<deleted>\r\n" },
          "ProxyHost",
          absent },
        { "password masked",
          { "--ProxyPass=abc", "--verbose" },
          false,
          { "Configurations updated: \r\n\r\nProxyPass=********\r\n" },
          "ProxyPass",
          "abc" },
        { "values in table order",
          { "--Port=9", "--ProxyHost=h", "--verbose" },
          false,
          { "Configurations updated: \r\n\r\nProxyHost=h\r\nPort=9\r\n" },
          "Port",
          "9" },
        { "name without a value", { "--ProxyHost" }, true, {}, "ProxyHost", "old.proxy" },
        { "names are case-sensitive", { "--port=1" }, true, {}, "Port", "0" },
        { "unknown option", { "--nothing=1" }, true, {}, "Port", "0" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The store is shared by all rows, so each starts from the same values. "old.proxy" is
        // there to be deleted by the DELETE row and to survive the option that came without a
        // value.
        TConfigManager::SetString("Port", "0");
        TConfigManager::SetString("ProxyHost", "old.proxy");
        TConfigManager::DeleteKey("ProxyPass");
        // A prompt of the row's own starts with no recorded boxes and hides the fixture's Prompt.
        // Declared before the form, it also outlives it.
        TSitePrompt prompt;
        const TScopedPrompt installed(prompt);
        // Services lives across the rows. A StartServer left from an earlier row would still be
        // found by IndexOf below.
        Services.Steps.clear();
        auto form = MakeForm(row.Arguments);
        EXPECT_EQ(form->FormCreate(), row.Runs);
        EXPECT_EQ(Texts(prompt), row.Boxes);
        for (const auto& call : prompt.Calls())
            EXPECT_EQ(call.Type, TMsgDlgType::mtInformation);
        EXPECT_EQ(Services.IndexOf("StartServer") >= 0, row.Runs)
            << "a server runs only when the program does";
        if (row.Key) {
            EXPECT_EQ(TConfigManager::GetString(row.Key, absent), row.Stored);
        }
    }
}

// "-c" still goes through the vault steps and makes the certificates, but FormCreate then returns
// false, before a server is created.
TEST_F(StartupCommandLine, ReinstallShortFormEndsWithoutABoxAndStartsNothing)
{
    auto form = MakeForm({ "-c" });
    EXPECT_FALSE(form->FormCreate());
    // The request is recorded as explicit. A first start without a vault takes the same step with
    // false, and there a refusal is only logged.
    EXPECT_EQ(Services.ExplicitReinstalls, std::vector<bool> { true });
    EXPECT_EQ(Services.IndexOf("CreateServer"), -1);
    // VaultPath is filled in by the recorded VaultSettings step, so this check relies on that step
    // having run.
    EXPECT_TRUE(fs::exists(Services.VaultPath));
    // The fixture's Elevated callback answers false each time, so a run without root rights always
    // ends in the refusal branch.
    if (IsUserAdmin()) {
        // As root the system-wide step runs directly: the anchor is in the (temporary) folder.
        EXPECT_TRUE(Prompt.Calls().empty());
        EXPECT_TRUE(fs::exists(Services.TrustPaths.AnchorsFolder + LowerCaseAscii(InternalName) + "_ca.crt"));
    } else {
        // An explicit reinstall says so when the elevation was refused.
        ASSERT_EQ(Prompt.Calls().size(), 1u);
        EXPECT_EQ(Prompt.Calls()[0].Text, SystemTrustRefusedText);
        EXPECT_EQ(Prompt.Calls()[0].Type, TMsgDlgType::mtError);
    }
}

using StartupSequence = TStartupTest;

// Three phases over one data folder: a first start without a vault, the shutdown, and a second
// start that finds the vault made by the first.
TEST_F(StartupSequence, MissingVaultIsMadeBeforeTheServerStartsInTheOrderOfTheSteps)
{
    // Precondition for the list below: with a vault already there, ReinstallCertificates would not
    // be among the steps.
    ASSERT_FALSE(fs::exists(GetDataFolder() + "vault.db"));
    auto form = StartedForm();
    // CreateScannersWatcher is listed although it throws, because Step records the name first.
    // SubscribePrinterChanges after it shows that the start went on.
    const std::vector<std::string> expected = {
        "InitializeConfiguration",
        "CreateLogger",
        "VaultSettings",
        "VaultExists",
        "ReinstallCertificates",
        "CreateGlobalPrinter",
        "CreateServer",
        "CreatePrintJobsWatcher",
        "CreatePrintersWatcher",
        "OpenVault",
        "RegisterHandlers",
        "StartServer",
        "StartPrintJobsWatcher",
        "StartPrintersWatcher",
        "CreateScannersWatcher",
        "SubscribePrinterChanges",
    };
    // Filtered in a copy, so the recording itself stays complete.
    std::vector<std::string> steps = Services.Steps;
    // The elevation is asked only when not root; it is not a step of the window's own.
    std::erase(steps, std::string("Elevated"));
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(Services.ExplicitReinstalls, std::vector<bool> { false });
    // The flag is taken inside the StartServer step, before the real start. Looking for the file
    // here would only show that it exists by now, not that it came first.
    EXPECT_TRUE(Services.VaultPresentAtServerStart);
    EXPECT_TRUE(Prompt.Calls().empty()) << "a first start shows nothing, also when the elevation is refused";
    if (!IsUserAdmin()) {
        EXPECT_TRUE(Logged(Services.Log, TEventType::etWarning, "system-wide trust"));
    }
    ASSERT_NE(form->Server(), nullptr);
    // StartedForm has pumped the main thread until the status became 1, so there is no wait here.
    EXPECT_EQ(form->Server()->Status(), 1);
    // No scanning here: logged, the start goes on.
    EXPECT_TRUE(Logged(Services.Log, TEventType::etError, "Twain is not installed."));
    // This would also pass on a null log; the check before it has already shown that a log exists.
    EXPECT_FALSE(Logged(Services.Log, TEventType::etWarning,
                        "Printer watcher is not running. Can't update printer changes"));
    // The scanners step threw, so its pointer stays null while the other two watchers are kept.
    EXPECT_EQ(form->GetWatchers().Scanners, nullptr);
    EXPECT_NE(form->GetWatchers().PrintJobs, nullptr);
    EXPECT_NE(form->GetWatchers().Printers, nullptr);

    // The printer object goes after the server at shutdown.
    Services.Steps.clear();
    // Resetting first also means that the old form is gone before the next StartedForm runs.
    // Assigning directly would build the second form while the first still lived.
    form.reset();
    EXPECT_EQ(Services.Steps, std::vector<std::string> { "FreeGlobalPrinter" });

    // The next start finds the vault and reinstalls nothing.
    Services.Steps.clear();
    form = StartedForm();
    EXPECT_EQ(Services.IndexOf("ReinstallCertificates"), -1);
}

// Each listed step is made to throw in turn. With FailAt set to "OpenVault", the box must read
// "The step OpenVault failed", and no later step may be recorded.
TEST_F(StartupSequence, AnErrorInAStepShowsItsTextAndEnds)
{
    for (const char* step : { "InitializeConfiguration", "VaultSettings", "CreateGlobalPrinter",
                              "CreateServer", "OpenVault", "RegisterHandlers", "StartServer" }) {
        SCOPED_TRACE(step);
        TSitePrompt prompt;
        const TScopedPrompt installed(prompt);
        Services.FailAt = step;
        // Also drops whatever the previous form recorded while it was being destroyed.
        Services.Steps.clear();
        auto form = MakeForm();
        EXPECT_FALSE(form->FormCreate());
        ASSERT_EQ(prompt.Calls().size(), 1u);
        EXPECT_EQ(prompt.Calls()[0].Caption, ProductName);
        EXPECT_EQ(prompt.Calls()[0].Text, std::string("The step ") + step + " failed");
        EXPECT_EQ(prompt.Calls()[0].Type, TMsgDlgType::mtError);
        EXPECT_EQ(prompt.Calls()[0].Buttons, TMsgDlgButtons(mbOK));
        // Step adds the name before it throws, so the failed step is itself the last entry. This
        // is read while the form is alive, since its destruction can add FreeGlobalPrinter.
        EXPECT_EQ(Services.Steps.back(), step) << "nothing runs after the failed step";
    }
}

TEST_F(StartupSequence, BadStoredValuesAreLoggedAndTheStartGoesOn)
{
    const struct
    {
        const char* Key;
        const char* Value;
        TEventType Type;
        const char* Logged;
    } rows[] = {
        { "Port", "99999", TEventType::etError, "Error trying to change server port: " },
        { "Port", "-1", TEventType::etError, "Error trying to change server port: " },
        { "PrintJobsWatcherMaxThreads", "many", TEventType::etWarning, "PrintJobsWatcherMaxThreads" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Key) + "=" + row.Value);
        // Both keys go back to good values first, so only the row's own key is bad; the "-1" of
        // the second row must not reach the third.
        TConfigManager::SetString("Port", "0");
        TConfigManager::DeleteKey("PrintJobsWatcherMaxThreads");
        TConfigManager::SetString(row.Key, row.Value);
        // The server would take the brand's port after a bad "Port"; the step before it is enough.
        Services.FailAt = std::string(row.Key) == "Port" ? "CreateServer" : "";
        Services.Steps.clear();
        auto form = MakeForm();
        // Not asserted for the Port rows: there the forced failure in CreateServer ends the start,
        // whatever the port handling did.
        const bool running = form->FormCreate();
        EXPECT_TRUE(Logged(Services.Log, row.Type, row.Logged));
        if (std::string(row.Key) == "Port") {
            // Neither bad value may be cut down to 16 bits: 99999 would turn into 34463 and -1
            // into 65535.
            EXPECT_EQ(form->ServerPort(), std::uint16_t(BrandingPort)) << "the port keeps its value";
            EXPECT_GE(Services.IndexOf("CreateServer"), 0);
        } else
            EXPECT_TRUE(running);
    }
}

using PrintJobsWatcherReset = TStartupTest;

TEST_F(PrintJobsWatcherReset, AddedOrDeletedPrintersResetOnceOnTheGuiThread)
{
    auto form = StartedForm();
    const auto guiThread = std::this_thread::get_id();
    const struct
    {
        const char* Name;
        // Flags are bits that can be combined: 1 is added, 2 is default changed, 4 is deleted, so
        // 5 is added and deleted in one call.
        std::vector<std::uint32_t> Changes;
        std::size_t Resets;
    } rows[] = {
        { "added", { 1 }, 1 },
        { "deleted", { 4 }, 1 },
        { "default changed only", { 2 }, 0 },
        { "a burst becomes one reset", { 1, 4, 5, 1 }, 1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The watcher made at start-up is already in the list, so each row counts only what it
        // adds: the size goes from 1 to 2, to 3, stays at 3, then becomes 4.
        const std::size_t before = Services.WatcherMadeOn.size();
        std::thread watcherThread([&] {
            for (const std::uint32_t flags : row.Changes)
                form->PrintersChanged(flags);
        });
        // The main thread is blocked here and pumps nothing, so all four calls of the burst arrive
        // before a posted reset can run. That is what lets them become one.
        watcherThread.join();
        // Everything posted so far runs.
        std::atomic<bool> drained { false };
        MainThread::Post([&] { drained = true; });
        MainThread::PumpWhile([&] { return !drained; });
        ASSERT_EQ(Services.WatcherMadeOn.size() - before, row.Resets);
        // PrintersChanged was called on the other thread, yet each new watcher must have been made
        // on this one.
        for (std::size_t i = before; i < Services.WatcherMadeOn.size(); ++i)
            EXPECT_EQ(Services.WatcherMadeOn[i], guiThread);
    }
    EXPECT_TRUE(Logged(Services.Log, TEventType::etInformation, "Print Jobs Watcher reset succeeded."));
}

TEST_F(PrintJobsWatcherReset, JobsFollowedBeforeTheResetGetTheirLastStatusFromTheNewWatcher)
{
    auto form = StartedForm();
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, bool>> calls;
    // Job 30 is subscribed on the first watcher only. The test never subscribes again, so the
    // reset has to carry the callback over. It may run on another thread, hence the lock.
    form->GetWatchers().PrintJobs->Subscribe(30, [&](std::uint32_t jobId, const TPrintJobStatus&, bool last) {
        std::lock_guard guard(lock);
        calls.emplace_back(jobId, last);
    });
    // Holding the old watcher keeps its address in use, so the new one can't be given the same
    // address and compare equal.
    const auto old = form->GetWatchers().PrintJobs;
    form->ResetPrintJobsWatcher();
    ASSERT_NE(form->GetWatchers().PrintJobs, old) << "routers asking now get the new watcher";
    ASSERT_EQ(Services.Sources.size(), 2u);
    // Sources[0] belongs to the watcher made at start-up and Sources[1] to the one made by the
    // reset. Only the second is given a script.
    Services.Sources[1]->Script({ StatusBlock(0x400, 30, { 0x1080 }) });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            // Held only for the check and released before the sleep, so the callback can get in.
            // After ten seconds the loop ends with calls empty and the assertion below fails
            // instead of hanging.
            std::lock_guard guard(lock);
            if (!calls.empty() || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard guard(lock);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(std::uint32_t(30), true));
}

using TrayWindow = TStartupTest;

TEST_F(TrayWindow, MenuAndStatusFollowTheServer)
{
    auto form = StartedForm();
    TTrayIcon& tray = form->Tray();
    EXPECT_EQ(tray.VersionMenu().text().toStdString(), "Version: " + GetFileVersionText());
    EXPECT_FALSE(tray.VersionMenu().isEnabled());
    EXPECT_EQ(tray.AboutItem().text().toStdString(), "About " + ProductName);
    EXPECT_FALSE(tray.ReconfigCertsItem().isVisible());
    EXPECT_FALSE(tray.AutoRestartItem().isVisible());
    EXPECT_TRUE(tray.AutoRestartItem().isChecked()) << "an absent key shows the check";
    EXPECT_EQ(tray.ExitItem().text().toStdString(), "Quit");

    // The stored port is "0", which asks the system for a free one, so the texts must be compared
    // with the port really bound.
    const std::string port = std::to_string(form->Server()->BoundPort());
    // Status changes are fed in by hand, without the server. Status 0 gives image 2, status 1
    // gives image 0 and status 2 gives image 1.
    form->ServerStatusChanged(0);
    EXPECT_EQ(tray.StatusMenu().text().toStdString(), "WSS is waiting for port " + port + " to be ready...");
    EXPECT_EQ(tray.Image(), 2);
    form->ServerStatusChanged(1);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the text after the dash open.
    EXPECT_EQ(tray.StatusMenu().text().toStdString().rfind("WSS Port: " + port + " - ", 0), 0u);
    EXPECT_TRUE(tray.StatusMenu().isChecked());
    EXPECT_EQ(tray.Image(), 0);
    form->ServerStatusChanged(2);
    EXPECT_EQ(tray.StatusMenu().text().toStdString(), "WSS is downloading data...");
    EXPECT_EQ(tray.Image(), 1);
    EXPECT_TRUE(tray.StatusMenu().isChecked()) << "the check is never cleared";

    // The hidden Autostart item toggles from its own default.
    form->AutoRestartItemClick();
    // The default here is false, so true proves that the click stored the key. The item looked
    // checked before, but the toggle counted the absent key as off.
    EXPECT_TRUE(TConfigManager::GetBoolean("AutoRestart", false));
    EXPECT_TRUE(tray.AutoRestartItem().isChecked());

    // The menu's reinstall reports its outcome in a box.
    form->ReconfigCertsItemClick();
    // Exactly one box also shows that neither the start nor the status changes above opened one.
    // It guards the indexing below as well.
    ASSERT_EQ(Prompt.Calls().size(), 1u);
    if (IsUserAdmin()) {
        EXPECT_EQ(Prompt.Calls()[0].Caption, ProductName);
        EXPECT_EQ(Prompt.Calls()[0].Text,
                  "The certificates have been installed. Please restart any open browser "
                  "window to apply the changes.");
    } else {
        EXPECT_EQ(Prompt.Calls()[0].Caption, ProductName + "- Error");
        EXPECT_EQ(Prompt.Calls()[0].Text,
                  std::string("Error while trying to install certificates: ") + SystemTrustRefusedText);
        EXPECT_EQ(Prompt.Calls()[0].Type, TMsgDlgType::mtError);
    }

    form->ExitItemClick();
    // MakeForm's OnQuit only records the code, so the form stays alive and its menu can still be
    // examined.
    EXPECT_EQ(QuitCodes, std::vector<int> { QuitExitCode });
    EXPECT_FALSE(tray.ExitItem().isEnabled());
    EXPECT_EQ(tray.ExitItem().text().toStdString(), "WSS is closing...");
}

} // namespace
} // namespace lark::test
