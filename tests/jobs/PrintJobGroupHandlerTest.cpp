// The job-group handler through the router, over scripted groups, the recording back end and a
// print-jobs watcher on a scripted source: the replies with their job indexes, "done" held back
// until printing has ended, the close on an unwatched file with later jobs still printed, and
// the job folders.
#include "jobs/PrintJobGroupHandler.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "common/Stream.h"
#include "jobs/InkwellPrinterParser.h"
#include "jobs/PrinterTurn.h"
#include "platform/EventLog.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "printers/RecordingPrinter.h"
#include "service/FakeConnection.h"
#include "service/FakeMainWindow.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/PrintJobsWatcher.h"
#include "service/ScriptedChangeSource.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kinds of change that the tests script with StatusBlock: SetJob for a job that goes on,
// DeleteJob for one that ends.
constexpr std::uint32_t SetJob = 0x200;
constexpr std::uint32_t DeleteJob = 0x400;

// "result:<text>", "status:<job id>@<client job index>", "file:<file>|<description>|<index>",
// "error:<text>" or "last".
std::string Summary(const TFrame& frame)
{
    const Json envelope = Json::parse(frame.Data);
    if (envelope.value("type", "") == "error")
        return "error:" + envelope["data"].get<std::string>();
    if (envelope.contains("last"))
        return "last";
    const Json& data = envelope["data"];
    if (data.contains("result"))
        return "result:" + data["result"].get<std::string>();
    // Unlike the other replies, a status carries both the spooler's job id and the job's place in
    // the group, and the tests check that the two are paired correctly: "status:6@1" is job id 6
    // from the second job.
    if (data.contains("state-description"))
        return "status:" + data["id"].dump() + "@" + data["client_job_index"].dump();
    return "file:" + data["file"].get<std::string>() + "|" + data["description"].get<std::string>() + "|"
        + data["client_job_index"].dump();
}

std::vector<std::string> Summaries(const std::vector<TFrame>& frames)
{
    std::vector<std::string> out;
    for (const TFrame& frame : frames)
        out.push_back(Summary(frame));
    return out;
}

// The directory gives its entries in no fixed order, so callers compare the list with an empty one
// or a single name, or look at its size.
std::vector<std::string> JobFolders()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        names.push_back(entry.path().filename().string());
    return names;
}

// A file of a scripted job: "name", and optionally "spool" (the job ids of its passes) and "fail".
class TScriptedFile : public TJobFileInfo
{
public:
    // The script must have a "name", since it is read from a const Json, where a missing key is
    // not allowed.
    explicit TScriptedFile(Json script) : Script(std::move(script))
    {
        FileName = Script["name"].get<std::string>();
    }
    // Scripted files are printed by TScriptedDescriptor without this step, so a call here is an
    // error and says so.
    std::unique_ptr<TFileBase> CreateFile(TPrinter&) override { throw ELarkError("not printable here"); }
    const Json Script;
};

// What the scripted classes and the test share. The classes hold references to it, so it must
// outlive the handlers and the jobs they own.
struct TGroupWorld
{
    std::vector<std::string> Log;
    // Runs inside Print of the file with that name.
    std::map<std::string, std::function<void()>> DuringPrint;
    // The folder of each job, in the order the jobs were read.
    std::vector<std::string> Folders;
};

class TScriptedDescriptor : public TInkwellPrinterParser
{
public:
    explicit TScriptedDescriptor(TGroupWorld& world) : FWorld(world) { }

    // Plays the file's script in a fixed order: log, fail, hook, job ids. A failing file is
    // therefore logged but runs no hook and reports no id, and a hook runs before the handler
    // learns the file's ids.
    void Print(TJobFileInfo& settings, TPrinter& printer) override
    {
        // The cast holds because TScriptedJob puts nothing but TScriptedFile objects in its list.
        auto& file = static_cast<TScriptedFile&>(settings);
        FWorld.Log.push_back("print " + file.FileName + " raw=" + std::to_string(printer.GetRawMode()));
        if (file.Script.contains("fail"))
            throw EPrinter(file.Script["fail"].get<std::string>());
        if (auto hook = FWorld.DuringPrint.find(file.FileName); hook != FWorld.DuringPrint.end())
            hook->second();
        // A file without "spool" reports nothing at all, which differs from "spool": [0], where an
        // id is reported but is 0.
        for (const Json& id : file.Script.value("spool", Json::array()))
            file.OnJobSpooled(id.get<std::uint32_t>());
    }

private:
    TGroupWorld& FWorld;
};

// A job of a scripted group: {"files": [...], "raw": bool, "device": bool}.
class TScriptedJob : public TParsedPrintJob
{
public:
    TScriptedJob(const Json& script, TGroupWorld& world)
        : FRaw(script.value("raw", false)), FDevice(script.value("device", false)), FDescriptor(world)
    {
        for (const Json& file : script["files"])
            FFiles.push_back(std::make_unique<TScriptedFile>(file));
        // The folder is made as soon as the job is read, so a job whose file later fails leaves
        // one to clean up too. This class has no code to remove it; the tests check that it goes.
        FFolder = MakeJobFolder("job-");
        // Just the last part of the path is kept, in the form that JobFolders() returns.
        world.Folders.push_back(fs::path(FFolder).filename().string());
    }

    const TJobFileInfoList& Files() const override { return FFiles; }
    bool RawPayload() const override { return FRaw; }
    TInkwellPrinterParser& PrinterInfo() const override { return FDescriptor; }
    // "device" in a script means the opposite of this answer, so a job without that key uses the
    // printer object.
    bool UsesPrinterObject() const override { return !FDevice; }
    std::string TempFolder() const override { return FFolder; }
    void PrepareFile(TJobFileInfo& file) override
    {
        // The temporary stream closes at the end of the statement, so the data is written out
        // before printing starts. It also means that the folder is not empty when it has to be
        // removed.
        std::ofstream(fs::path(FFolder) / file.FileName) << "data of " << file.FileName;
        // The trailing slash is part of the value: the reply for an unwatched file shows this
        // folder, and the expected text there ends in "/".
        file.Folder = FFolder + "/";
    }

private:
    const bool FRaw;
    const bool FDevice;
    // Mutable because PrinterInfo() is const but hands out a reference through which the non-const
    // Print is called.
    mutable TScriptedDescriptor FDescriptor;
    TJobFileInfoList FFiles;
    std::string FFolder;
};

// A group whose message body is its script: {"jobs": [...]}, where a job {"unreadable": text}
// fails to be read with that text, or {"invalid": text}.
class TScriptedGroup : public TParsedPrintJobGroup
{
public:
    TScriptedGroup(Json script, TGroupWorld& world) : FScript(std::move(script)), FWorld(world)
    {
        // Throwing from the constructor makes the group fail while it is being parsed, before the
        // handler can send its first reply.
        if (FScript.contains("invalid"))
            throw ELarkError(FScript["invalid"].get<std::string>());
    }
    std::uint32_t Count() const override { return std::uint32_t(FScript["jobs"].size()); }
    // Jobs are built on request, so an unreadable one fails when its turn comes, after earlier
    // jobs may have printed. It throws before a TScriptedJob exists, so it makes no folder and
    // adds no entry to World.Folders.
    std::unique_ptr<TParsedPrintJob> GetJob(std::uint32_t i, TPrinter&) override
    {
        const Json& job = FScript["jobs"][i];
        if (job.contains("unreadable"))
            throw ELarkError(job["unreadable"].get<std::string>());
        return std::make_unique<TScriptedJob>(job, FWorld);
    }

private:
    const Json FScript;
    TGroupWorld& FWorld;
};

class PrintJobGroupHandlerTest : public ::testing::Test
{
protected:
    // Builds the chain from connection to handler with scripted ends: the test feeds spooler
    // changes through Source and group scripts through Connection, then reads the frames and
    // World.
    PrintJobGroupHandlerTest()
    {
        Printer.Script.Printers = { "Office" };
        auto source = std::make_unique<TScriptedChangeSource>();
        // The pointer is taken before the move, as the watcher owns the source from then on. It is
        // valid for as long as the watcher lives.
        Source = source.get();
        Watcher = std::make_shared<TPrintJobsWatcher>(Log, 2, std::move(source));
        Watcher->Start();
        Owner.SetWatchers({ Watcher, nullptr, nullptr });
        Factory = std::make_shared<THandlerFactory>();
        Factory->Register(
            BinaryKindPrintJobGroup,
            [this](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                auto handler = std::make_shared<TPrintJobGroupHandler>(
                    manager, kind, id,
                    [this](TStream& message) -> std::unique_ptr<TParsedPrintJobGroup> {
                        // The message is read whole, from position 0 wherever the stream stands,
                        // and parsed as the group's script.
                        std::string body(static_cast<std::size_t>(message.GetSize()), '\0');
                        message.SetPosition(0);
                        message.ReadBuffer(body.data(), body.size());
                        return std::make_unique<TScriptedGroup>(Json::parse(body), World);
                    },
                    &Printer);
                // Kept as weak pointers, so that the tests can see when a handler has gone without
                // keeping it alive.
                Handlers.push_back(handler);
                return handler;
            });
        Connection = std::make_shared<TFakeConnection>();
        Router = TSubscriberManager::Create(&Owner, Log, Connection, Factory);
    }
    ~PrintJobGroupHandlerTest() override
    {
        Connection->End();
        Router.reset();
        // Handlers use World and Printer, which are members of this fixture. Waiting here until
        // printing is over and they are gone keeps them from touching destroyed members.
        PumpUntil([&] { return TPrinterTurn::Available() && AllHandlersGone(); });
        Watcher.reset();
    }

    // Pumps for at most five seconds and then asks once more, so the result is the condition's
    // state at the end. The condition is evaluated many times and must have no side effects.
    static bool PumpUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        MainThread::PumpWhile([&] { return !done() && std::chrono::steady_clock::now() < deadline; });
        return done();
    }
    void ExpectFrames(const std::vector<std::string>& expected)
    {
        // Waits for enough frames and then compares the whole list, so a surplus frame that has
        // already arrived fails as well. Frames are not taken, so each call must list everything
        // since the last TakeFrames().
        PumpUntil([&] { return Summaries(Connection->Frames()).size() >= expected.size(); });
        EXPECT_EQ(Summaries(Connection->Frames()), expected);
    }
    bool AllHandlersGone() const
    {
        // True also when no handler was ever made, so it proves something just after a message has
        // been sent.
        for (const auto& handler : Handlers)
            if (!handler.expired())
                return false;
        return true;
    }
    // Waits until the watcher has dispatched everything scripted so far.
    void Settle()
    {
        // Static, so that markers are not reused by later tests in the same process. They start at
        // 900001, far from the small job ids in the scripts.
        static std::uint32_t marker = 900000;
        // Shared with the callback, which runs on the watcher's thread and could still be called
        // after a timed-out wait has returned.
        auto seen = std::make_shared<std::atomic<bool>>(false);
        const std::uint32_t id = ++marker;
        Watcher->Subscribe(id, [seen](std::uint32_t, const TPrintJobStatus&, bool) { seen->store(true); });
        // The marker's end is scripted behind everything else, so once its callback has run, the
        // changes before it have been dispatched. The subscription must come first, or the marker
        // could pass unseen.
        Source->Script({ StatusBlock(DeleteJob, id, { 0 }) });
        EXPECT_TRUE(PumpUntil([&] { return seen->load(); }));
    }
    // Frames the script as a five-byte head, the JSON, "--" and the request id. The tests read
    // World straight after this call, so they rely on the jobs being read and printed before it
    // returns.
    void Send(const std::string& id, const Json& script)
    {
        Connection->DeliverBinary(std::string("iwjg\x02", 5) + script.dump() + "--" + id);
    }
    void EndJob(std::uint32_t jobId) { Source->Script({ StatusBlock(DeleteJob, jobId, { 0x1080 }) }); }
    // The nested braces make an object with a list of one file: Job("a.pdf", { 5 }) is
    // {"files":[{"name":"a.pdf","spool":[5]}]}. One brace level fewer around the file would change
    // the shape.
    static Json Job(const std::string& file, const Json& spool)
    {
        return { { "files", { { { "name", file }, { "spool", spool } } } } };
    }

    TMemoryEventLog Log;
    TGroupWorld World;
    TRecordingPrinter Printer;
    TScriptedChangeSource* Source = nullptr;
    std::shared_ptr<TPrintJobsWatcher> Watcher;
    TFakeMainWindow Owner;
    std::shared_ptr<THandlerFactory> Factory;
    std::vector<std::weak_ptr<TPrintJobGroupHandler>> Handlers;
    std::shared_ptr<TFakeConnection> Connection;
    std::shared_ptr<TSubscriberManager> Router;
};

TEST_F(PrintJobGroupHandlerTest, StatusesCarryTheirJobIndexAndAFinishedJobsFolderGoesWithIt)
{
    Send("grp-0001", { { "jobs", { Job("a.pdf", { 5 }), Job("b.pdf", { 6 }) } } });
    // An assertion, because World.Folders[1] is read below and would be out of range if a job had
    // not been read.
    ASSERT_EQ(World.Folders.size(), 2u);

    // A change that does not end job 6: it gives a status, but its folder must stay and the
    // request remains open.
    Source->Script({ StatusBlock(SetJob, 6, { 0x10 }) });
    EndJob(5);
    ExpectFrames({ "result:Parsing OK. Starting printing", "status:6@1", "status:5@0" });
    // Job 0's folder went with its job; job 1's is still needed.
    EXPECT_TRUE(PumpUntil([&] { return JobFolders() == std::vector<std::string> { World.Folders[1] }; }));

    EndJob(6);
    ExpectFrames({ "result:Parsing OK. Starting printing", "status:6@1", "status:5@0", "status:6@1",
                   "result:InkwellJobGroup done", "last" });
    EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone() && JobFolders().empty(); }));
}

TEST_F(PrintJobGroupHandlerTest, DoneWaitsUntilTheLastJobHasBeenPrinted)
{
    // Job 5 ends on the watcher's thread while the second job is still printing, and the second
    // job spools nothing the handler could watch.
    World.DuringPrint["b.prn"] = [&] {
        EndJob(5);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The loop sleeps and does not pump, so the status of job 5 has to arrive from the
        // watcher's thread while this thread is still inside Print. The two frames awaited are the
        // first reply and that status.
        while (Connection->Frames().size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // Logging the count from inside Print shows that neither "done" nor "last" had been sent
        // when job 5, the one watched job, ended.
        World.Log.push_back("seen " + std::to_string(Connection->Frames().size()));
    };
    Send("grp-0002",
         { { "jobs",
             { Job("a.pdf", { 5 }), { { "files", { { { "name", "b.prn" } } } }, { "device", true } } } } });
    EXPECT_EQ(World.Log, (std::vector<std::string> { "print a.pdf raw=0", "print b.prn raw=0", "seen 2" }));
    // Sent by the start phase once it has printed the last job.
    EXPECT_EQ(Summaries(Connection->Frames()),
              (std::vector<std::string> { "result:Parsing OK. Starting printing", "status:5@0",
                                          "result:InkwellJobGroup done", "last" }));
    EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone() && JobFolders().empty(); }));
}

TEST_F(PrintJobGroupHandlerTest, AClosedRequestStillPrintsTheRestOfItsGroupUnreported)
{
    struct TRow
    {
        const char* Name;
        Json Second;
        std::vector<std::string> Frames;
    };
    // Both rows close the request at job 1 but in different ways: a file that printed and cannot
    // be followed gets a message alone, while one that failed to print gets an error as well.
    const std::vector<TRow> rows = {
        { "a file whose job id was not learnt",
          Job("b.txt", { 0 }),
          { "result:Parsing OK. Starting printing",
            "file:FOLDER/|Print job of this file could not be watched|1", "last" } },
        { "a file that fails",
          { { "files", { { { "name", "b.txt" }, { "fail", "Paper jam" } } } } },
          { "result:Parsing OK. Starting printing",
            "error:"
            R"({ "file" : "b.txt", "id" : -1, "client_job_index" : 1, "description" : "Job cancelled: Paper jam" })",
            "file:b.txt|Job cancelled: Paper jam|1", "last" } },
    };
    int serial = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Assigned in place, since the factory's callback refers to this object. The previous row
        // waited for its handlers to go, so none still uses the old contents.
        World = {};
        Connection->TakeFrames();
        // The third job fails too: no second reply follows.
        Send("grp-100" + std::to_string(++serial),
             { { "jobs",
                 { Job("a.pdf", { 7 }),
                   row.Second,
                   { { "files", { { { "name", "c.txt" }, { "fail", "Out of paper" } } } } } } } });
        // Folder names are made up during the run, so the placeholder FOLDER is filled in
        // afterwards from the second job's entry. at(1) throws if that job was never read.
        std::vector<std::string> expected = row.Frames;
        for (std::string& frame : expected)
            if (const auto at = frame.find("FOLDER"); at != std::string::npos)
                frame.replace(at, 6, GetPrivateTempFolder() + "/" + World.Folders.at(1));
        EXPECT_EQ(Summaries(Connection->Frames()), expected);
        // "c.txt" is in the log although the request was closed at "b.txt", and its own failure
        // adds no frame to the list above.
        EXPECT_EQ(
            World.Log,
            (std::vector<std::string> { "print a.pdf raw=0", "print b.txt raw=0", "print c.txt raw=0" }));
        EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone() && JobFolders().empty(); }));
        // Job 7 was watched until the handler went: its end reaches nobody.
        const auto before = Connection->Frames().size();
        EndJob(7);
        Settle();
        EXPECT_EQ(Connection->Frames().size(), before);
    }
}

TEST_F(PrintJobGroupHandlerTest, ReadFailuresGetTheirErrorAndOneFinalMessageAndLeaveNoFolder)
{
    Send("grp-2001", { { "invalid", "Invalid InkwellJobGroup: JSON metadata is not complete" } });
    // Taking the frames here lets the second request be compared on its own.
    EXPECT_EQ(Summaries(Connection->TakeFrames()),
              (std::vector<std::string> { "error:Invalid InkwellJobGroup: JSON metadata is not complete",
                                          "last" }));

    // An unreadable job stops the group, unlike a file that fails to print, after which the later
    // jobs go on. Job 8 never ends in this test, yet its folder must go when the request closes.
    Send("grp-2002",
         { { "jobs",
             { Job("a.pdf", { 8 }),
               { { "unreadable", "Invalid InkwellJob: Invalid ZIP file" } },
               Job("c.pdf", { 9 }) } } });
    EXPECT_EQ(
        Summaries(Connection->Frames()),
        (std::vector<std::string> {
            "result:Parsing OK. Starting printing",
            "error:"
            R"({ "file" : "", "id" : -1, "client_job_index" : 1, "description" : "Job cancelled: Invalid InkwellJob: Invalid ZIP file" })",
            "file:|Job cancelled: Invalid InkwellJob: Invalid ZIP file|1", "last" }));
    // The jobs after the one that could not be read are not printed.
    EXPECT_EQ(World.Log, std::vector<std::string> { "print a.pdf raw=0" });
    EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone() && JobFolders().empty(); }));
}

TEST_F(PrintJobGroupHandlerTest, RawModeIsSetForEveryKindOfPrinterAndAnEmptyGroupStaysOpen)
{
    // Starting from false shows that the handler itself turns raw mode on for the first job. The
    // raw=0 of the second shows that the mode is set for each job and does not carry over.
    Printer.SetRawMode(false);
    Send("grp-3001",
         { { "jobs",
             { { { "files", { { { "name", "label.zpl" } } } }, { "device", true }, { "raw", true } },
               { { "files", { { { "name", "page.pdf" } } } }, { "device", true } } } } });
    EXPECT_EQ(World.Log, (std::vector<std::string> { "print label.zpl raw=1", "print page.pdf raw=0" }));
    // Neither file reports a job id, so no watched job can end and bring the request to "done";
    // the first reply is the sole frame.
    EXPECT_EQ(Summaries(Connection->TakeFrames()),
              std::vector<std::string> { "result:Parsing OK. Starting printing" });

    Send("grp-3002", { { "jobs", Json::array() } });
    MainThread::PumpWhile([] { return false; });
    EXPECT_EQ(Summaries(Connection->Frames()),
              std::vector<std::string> { "result:Parsing OK. Starting printing" });
    // The folders of the first request's two jobs are gone too, although that request got no final
    // message.
    EXPECT_TRUE(JobFolders().empty());
    EXPECT_EQ(Handlers.size(), 2u);
    EXPECT_FALSE(Handlers.back().expired());
}

TEST_F(PrintJobGroupHandlerTest, AConnectionThatEndsWhileJobsAreWatchedUnsubscribesThem)
{
    Send("grp-4001", { { "jobs", { Job("a.pdf", { 11 }), Job("b.pdf", { 12 }) } } });
    ASSERT_EQ(JobFolders().size(), 2u);
    // Both jobs are still being watched here, so the handler and the folders must go without
    // either job having ended. The fixture's destructor calls End() a second time.
    Connection->End();
    EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone(); }));
    EXPECT_TRUE(JobFolders().empty());
    EndJob(11);
    EndJob(12);
    Settle();
    // The one frame is the first reply: the ends of jobs 11 and 12, dispatched by the time
    // Settle() returns, add nothing.
    EXPECT_EQ(Connection->Frames().size(), 1u);
}

} // namespace
} // namespace lark::test
