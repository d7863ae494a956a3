/*
 * Runs the print-job handler behind a real router and watcher, while the job, its files, the
 * printer, the prompt and the spooler's changes are scripted. A test sends a JSON script as the
 * body of a binary frame; the factory's parser turns it into a scripted job, and the handler
 * prepares and prints its files on the thread that delivers the frame. Status blocks then reach
 * the handler through the watcher's own thread, so checks that depend on them pump the event loop
 * and wait. Tests compare the summarised frames, the steps logged in the shared world and the
 * folders left on disk.
 */
#include "jobs/PrintJobHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "common/Stream.h"
#include "jobs/InkwellPrinterParser.h"
#include "jobs/JobHandlers.h"
#include "jobs/PrinterTurn.h"
#include "platform/EventLog.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "platform/SitePermissions.h"
#include "printers/RecordingPrinter.h"
#include "service/FakeConnection.h"
#include "service/FakeMainWindow.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/PrintJobsWatcher.h"
#include "service/ScriptedChangeSource.h"
#include "service/SubscriberManager.h"
#include "support/DeviceTestSupport.h"
#include "support/ScriptedPrompt.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Change reasons of the scripted statuses: an update, and the job's end.
constexpr std::uint32_t SetJob = 0x200;
constexpr std::uint32_t DeleteJob = 0x400;

// A frame as the tests compare it: "result:<text>", "status:<job id>", "file:<file>|<description>",
// "error:<text>" or "last"; anything else whole.
std::string Summary(const TFrame& frame)
{
    // With exceptions turned off the parse gives a discarded value for text that is not JSON, so
    // such a frame shows up whole in the failed comparison instead of throwing.
    const Json envelope = Json::parse(frame.Data, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object())
        return frame.Data;
    // Has to come before the look at the data's members: the data of an error is a plain string,
    // not an object.
    if (envelope.value("type", "") == "error")
        return "error:" + envelope["data"].get<std::string>();
    // Has to come before the data is read: the final message has no "data", and operator[] on a
    // const Json with a missing key is undefined.
    if (envelope.contains("last"))
        return "last";
    const Json& data = envelope["data"];
    if (data.contains("result"))
        return "result:" + data["result"].get<std::string>();
    // The key is matched whole, so a status, which has "state-description", is not taken for a
    // file's report.
    if (data.contains("description"))
        return "file:" + data["file"].get<std::string>() + "|" + data["description"].get<std::string>();
    if (data.contains("state-description"))
        return "status:" + data["id"].dump();
    return frame.Data;
}

std::vector<std::string> Summaries(const std::vector<TFrame>& frames)
{
    std::vector<std::string> out;
    for (const TFrame& frame : frames)
        out.push_back(Summary(frame));
    return out;
}

// A binary job frame: the magic, the script of the job as its body, two unread bytes and the id.
std::string JobFrame(const std::string& id, const Json& script)
{
    // The explicit length counts the magic's four bytes. The id has to be eight characters long,
    // as "job-0001" is, because the frame's tail is cut by size: the two dashes fill the unread
    // bytes and what is left between is the script.
    return std::string("iwj\x02", 4) + script.dump() + "--" + id;
}

// The job folders in the private temporary folder.
std::vector<std::string> JobFolders()
{
    std::vector<std::string> names;
    // Lists whatever entry the folder holds, in no promised order. A comparison with several names
    // would need sorting first; the tests here compare with one name or with none.
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        names.push_back(entry.path().filename().string());
    return names;
}

// A file of a scripted job. Its script: "name", and optionally "spool" (the job ids of its passes),
// "duplex" (the prompt's text between the two passes), "fail" (Print raises it) and
// "prepare_fail" (PrepareFile raises it).
class TScriptedFile : public TJobFileInfoDuplexable
{
public:
    explicit TScriptedFile(Json script) : Script(std::move(script))
    {
        // Reads the member and not the parameter, which has already been moved from.
        FileName = Script["name"].get<std::string>();
        Copies = Script.value("copies", 1);
    }
    // The scripted descriptor prints without a file object, so a call that arrives here raises an
    // error instead of passing unnoticed.
    std::unique_ptr<TFileBase> CreateFile(TPrinter&) override { throw ELarkError("not printable here"); }
    const Json Script;
};

// What the scripted jobs of one test did, and what the test wants done inside their printing.
struct TJobWorld
{
    // The steps in the order they happened: "prepare", "print", "second pass" and "end" lines from
    // the job and its descriptor, mixed with lines that the tests' own hooks add.
    std::vector<std::string> Log;
    // Runs inside Print of the file with that name, before its first pass.
    std::map<std::string, std::function<void(TPrinter&)>> DuringPrint;
    // Names without their path, added as each job is parsed, so they can be compared directly with
    // what JobFolders gives. A job that fails its parse adds none.
    std::vector<std::string> Folders;
};

// Prints the scripted files: logs each step, raises the file's failure, reports the passes' job
// ids and raises the manual-duplex event between two passes.
class TScriptedDescriptor : public TInkwellPrinterParser
{
public:
    explicit TScriptedDescriptor(TJobWorld& world) : FWorld(world) { }

    // A file without "spool" has no passes and reports no job. With "spool" [8, 9] and "duplex",
    // job 8 is reported, the prompt runs, the printer's state is logged, and then job 9 is
    // reported.
    void Print(TJobFileInfo& settings, TPrinter& printer) override
    {
        // The cast holds because TScriptedJob puts nothing but TScriptedFile objects in its list.
        auto& file = static_cast<TScriptedFile&>(settings);
        // Copies here is the descriptor's own member, not file.Copies. A line with "copies=3"
        // therefore shows that the file's count was carried over to the descriptor before Print
        // was called.
        FWorld.Log.push_back("print " + file.FileName + " copies=" + std::to_string(Copies)
                             + " raw=" + std::to_string(printer.GetRawMode())
                             + " orientation=" + std::to_string(printer.GetOrientation()));
        // Raised after the "print" line and before "end", so the log of a failed file stops at
        // "print" and no job id is reported for it.
        if (file.Script.contains("fail"))
            throw EPrinter(file.Script["fail"].get<std::string>());
        if (auto hook = FWorld.DuringPrint.find(file.FileName); hook != FWorld.DuringPrint.end())
            hook->second(printer);
        const Json spool = file.Script.value("spool", Json::array());
        for (std::size_t pass = 0; pass < spool.size(); ++pass) {
            // Before the second pass only, that is between the first two ids. The call returns
            // once the prompt is answered, and the line logged after it shows which printer, raw
            // mode and paper the second pass would use.
            if (pass == 1 && file.Script.contains("duplex")) {
                file.OnManualDuplex(file.Script["duplex"].get<std::string>());
                FWorld.Log.push_back("second pass " + file.FileName + " on " + printer.GetPrinterName()
                                     + " raw=" + std::to_string(printer.GetRawMode())
                                     + " paper=" + printer.DoGetPaperName());
            }
            // An id of 0 stands for a pass whose spooler job was not learnt, which is different
            // from an empty "spool", where this is not called at all.
            file.OnJobSpooled(spool[pass].get<std::uint32_t>());
        }
        FWorld.Log.push_back("end " + file.FileName);
    }

private:
    TJobWorld& FWorld;
};

// A job whose message body is its script: {"files": [...], "raw": bool, "device": bool} or
// {"invalid": text}, which fails the parse with that text.
class TScriptedJob : public TParsedPrintJob
{
public:
    TScriptedJob(const Json& script, TJobWorld& world)
        : FWorld(world), FRaw(script.value("raw", false)), FDevice(script.value("device", false)),
          FDescriptor(world)
    {
        // Thrown before the folder is made, so a job that fails its parse has nothing on disk to
        // remove.
        if (script.contains("invalid"))
            throw ELarkError(script["invalid"].get<std::string>());
        for (const Json& file : script["files"])
            FFiles.push_back(std::make_unique<TScriptedFile>(file));
        FFolder = MakeJobFolder("job-");
        FWorld.Folders.push_back(fs::path(FFolder).filename().string());
    }

    const TJobFileInfoList& Files() const override { return FFiles; }
    bool RawPayload() const override { return FRaw; }
    // The method is const but hands out a reference that can be changed, which is why FDescriptor
    // is mutable.
    TInkwellPrinterParser& PrinterInfo() const override { return FDescriptor; }
    bool UsesPrinterObject() const override { return !FDevice; }
    std::string TempFolder() const override { return FFolder; }
    // Logs first, then fails or writes. A file with "prepare_fail" leaves its "prepare" line but
    // no data in the folder, and its Folder stays unset.
    void PrepareFile(TJobFileInfo& file) override
    {
        FWorld.Log.push_back("prepare " + file.FileName);
        const Json& script = static_cast<TScriptedFile&>(file).Script;
        if (script.contains("prepare_fail"))
            throw ELarkError(script["prepare_fail"].get<std::string>());
        std::ofstream(fs::path(FFolder) / file.FileName) << "data of " << file.FileName;
        // The trailing slash is visible to the page: the report of a file that could not be
        // watched carries this text, and the expected frame ends in "FOLDER/" for that reason.
        file.Folder = FFolder + "/";
    }

private:
    TJobWorld& FWorld;
    const bool FRaw;
    const bool FDevice;
    mutable TScriptedDescriptor FDescriptor;
    TJobFileInfoList FFiles;
    std::string FFolder;
};

// A prompt that runs what the test wants while its message box is "up", as a modal dialog's
// event loop would, then answers OK.
class TBusyPrompt : public Prompt
{
public:
    TModalResult ShowMessage(const std::string&,
                             const std::string& text,
                             TMsgDlgType type,
                             TMsgDlgButtons buttons) override
    {
        Texts.push_back(text);
        Types.push_back(type);
        Buttons.push_back(buttons);
        // Called from inside the handler's printing, with the first pass done and the second still
        // to come. What it sends or pumps is therefore nested in the job that prompted.
        if (While)
            While();
        return TModalResult::mrOk;
    }
    std::function<void()> While;
    std::vector<std::string> Texts;
    std::vector<TMsgDlgType> Types;
    std::vector<TMsgDlgButtons> Buttons;
};

// Joins the scripted parts to a real watcher and router. Tests feed jobs in with Send and spooler
// changes with Source or EndJob, then read the results from Connection, World and JobFolders.
// Frames accumulate until TakeFrames is called, so a test that calls ExpectFrames twice lists the
// earlier frames again the second time.
class PrintJobHandlerTest : public ::testing::Test
{
protected:
    PrintJobHandlerTest() : ScopedPrompt(BusyPrompt)
    {
        Printer.Script.Printers = { "Office", "Lab" };
        Printer.Script.Papers = { { "A4", 9 }, { "Letter", 1 } };
        auto source = std::make_unique<TScriptedChangeSource>();
        // Taken before the move below. The watcher owns the source from then on, so this pointer
        // is good only as long as the watcher lives.
        Source = source.get();
        Watcher = std::make_shared<TPrintJobsWatcher>(Log, 2, std::move(source));
        Watcher->Start();
        Owner.SetWatchers({ Watcher, nullptr, nullptr });
        Factory = std::make_shared<THandlerFactory>();
        // Replaces the real parser with one that builds a TScriptedJob from the message, and gives
        // the handler this fixture's recording printer. The handlers refer to World and Printer,
        // so both must outlive them.
        Factory->Register(
            BinaryKindPrintJob,
            [this](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                auto handler = std::make_shared<TPrintJobHandler>(
                    manager, kind, id,
                    [this](TStream& message, TPrinter&) -> std::unique_ptr<TParsedPrintJob> {
                        std::string body(static_cast<std::size_t>(message.GetSize()), '\0');
                        // The body is read from its first byte to its last, wherever the stream
                        // stood when the handler passed it on.
                        message.SetPosition(0);
                        message.ReadBuffer(body.data(), body.size());
                        return std::make_unique<TScriptedJob>(Json::parse(body), World);
                    },
                    &Printer);
                // Stored as a weak pointer, so keeping it here for the tests to look at does not
                // keep the handler alive.
                Handlers.push_back(handler);
                return handler;
            });
        Connection = std::make_shared<TFakeConnection>();
        Router = TSubscriberManager::Create(&Owner, Log, Connection, Factory);
    }

    // The order matters. Ending the connection lets the handlers go, and pumping then gives queued
    // jobs and late events up to five seconds to finish while World, Printer and the watcher still
    // exist. The printer turn is shared by the whole process, so a job still holding it would also
    // disturb the next test.
    ~PrintJobHandlerTest() override
    {
        Connection->End();
        Router.reset();
        PumpUntil([&] { return TPrinterTurn::Available() && AllHandlersGone(); });
        Watcher.reset();
    }

    // Runs the GUI thread's events until done() or a few seconds have passed.
    static bool PumpUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        MainThread::PumpWhile([&] { return !done() && std::chrono::steady_clock::now() < deadline; });
        // Asks once more after the loop, so a condition that came true right at the deadline still
        // counts. False means the time ran out.
        return done();
    }
    // Waits until the frames summarise as expected (the watcher sends from its own thread).
    void ExpectFrames(const std::vector<std::string>& expected)
    {
        // Waits for the number of frames, not for their content, so a wrong frame fails at the
        // comparison below without using up the five seconds. A surplus frame is noticed only if
        // it has arrived by then.
        PumpUntil([&] { return Summaries(Connection->Frames()).size() >= expected.size(); });
        EXPECT_EQ(Summaries(Connection->Frames()), expected);
    }
    // Also true when no handler was ever made. It covers the handlers of the whole test, including
    // those of earlier rows.
    bool AllHandlersGone() const
    {
        for (const auto& handler : Handlers)
            if (!handler.expired())
                return false;
        return true;
    }
    // For showing that something does not happen: the events get their chance to run for the full
    // time, and the caller then checks that nothing changed.
    static void PumpFor(std::chrono::milliseconds duration)
    {
        const auto until = std::chrono::steady_clock::now() + duration;
        MainThread::PumpWhile([&] { return std::chrono::steady_clock::now() < until; });
    }
    // Waits until the watcher has dispatched everything scripted so far: it keeps the source's order.
    void Settle()
    {
        // Static, so the ids go on from 800001 across tests and stay clear of the small job ids in
        // the scripts.
        static std::uint32_t marker = 800000;
        // Shared with the callback because the callback may outlive this call if the wait times
        // out, and atomic because the watcher calls it from its own thread.
        auto seen = std::make_shared<std::atomic<bool>>(false);
        const std::uint32_t id = ++marker;
        // Subscribed before the block is scripted, so the block cannot be dispatched while nobody
        // listens for it. Once it has been seen, blocks scripted earlier have been dealt with too,
        // and a frame still missing is not merely late.
        Watcher->Subscribe(id, [seen](std::uint32_t, const TPrintJobStatus&, bool) { seen->store(true); });
        Source->Script({ StatusBlock(DeleteJob, id, { 0 }) });
        EXPECT_TRUE(PumpUntil([&] { return seen->load(); }));
    }
    void Send(const std::string& id, const Json& script) { Connection->DeliverBinary(JobFrame(id, script)); }
    void EndJob(std::uint32_t jobId) { Source->Script({ StatusBlock(DeleteJob, jobId, { 0x1080 }) }); }

    TMemoryEventLog Log;
    TJobWorld World;
    TRecordingPrinter Printer;
    TBusyPrompt BusyPrompt;
    TScopedPrompt ScopedPrompt;
    TScriptedChangeSource* Source = nullptr;
    std::shared_ptr<TPrintJobsWatcher> Watcher;
    TFakeMainWindow Owner;
    std::shared_ptr<THandlerFactory> Factory;
    std::vector<std::weak_ptr<TPrintJobHandler>> Handlers;
    std::shared_ptr<TFakeConnection> Connection;
    std::shared_ptr<TSubscriberManager> Router;
};

TEST_F(PrintJobHandlerTest, TwoSpooledFilesEndOnlyAfterTheSecondJobHasEnded)
{
    // In these scripts a braced list of pairs that start with a string becomes an object and other
    // lists become arrays, so { 5 } is the array [5], one pass with job id 5.
    Send(
        "job-0001",
        { { "files",
            { { { "name", "a.pdf" }, { "spool", { 5 } } }, { { "name", "b.pdf" }, { "spool", { 6 } } } } } });
    // Checked without pumping: both files are printed before Send returns.
    EXPECT_EQ(World.Log,
              (std::vector<std::string> { "prepare a.pdf", "print a.pdf copies=1 raw=0 orientation=0",
                                          "end a.pdf", "prepare b.pdf",
                                          "print b.pdf copies=1 raw=0 orientation=0", "end b.pdf" }));

    // Job 5 gets two blocks, an update and its end, and each becomes a "status:5" frame. There is
    // no "done" yet, since job 6 is still being watched.
    Source->Script({ StatusBlock(SetJob, 5, { 0x10 }) });
    EndJob(5);
    ExpectFrames({ "result:Parsing OK. Starting printing", "status:5", "status:5" });
    // Job 6 still prints from the shared folder.
    EXPECT_EQ(JobFolders(), World.Folders);

    EndJob(6);
    ExpectFrames({ "result:Parsing OK. Starting printing", "status:5", "status:5", "status:6",
                   "result:InkwellJob done", "last" });
    EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone(); }));
    EXPECT_TRUE(JobFolders().empty());
    for (const TFrame& frame : Connection->Frames())
        EXPECT_NE(frame.Data.find("\"id\" : \"job-0001\""), std::string::npos) << frame.Data;
}

TEST_F(PrintJobHandlerTest, AJobThatEndedBeforeItWasWatchedStillEndsTheRequest)
{
    // The spooler has finished job 7 by the time the handler subscribes: only the look-up sees it.
    Source->SetJob(7, StatusBlock(DeleteJob, 7, { 0x1080 }));
    Send("job-0002", { { "files", { { { "name", "fast.prn" }, { "spool", { 7 } } } } }, { "raw", true } });
    // One status and no more, although no change was scripted for job 7: the looked-up block is
    // reported once and counts as the job's end.
    ExpectFrames({ "result:Parsing OK. Starting printing", "status:7", "result:InkwellJob done", "last" });
    EXPECT_TRUE(PumpUntil([&] { return JobFolders().empty(); }));
}

// Failures and jobs that are never watched: what the page gets, what was printed, and that no
// folder stays.
TEST_F(PrintJobHandlerTest, FailuresAndUnwatchedJobs)
{
    struct TRow
    {
        const char* Name;
        Json Script;
        std::vector<std::string> Frames;
        std::vector<std::string> Log;
        // The request is still open afterwards.
        bool Open;
    };
    // A failed file is reported twice: as an error whose data is this JSON written out as a
    // string, and as a message whose data is an object with the same members. Summary shows the
    // first as "error:" and the second as "file:".
    const std::string cancelled
        = R"({ "file" : "b.pdf", "id" : -1, "description" : "Job cancelled: Paper jam" })";
    // A failure closes the request at once and skips the files after it: c.pdf is not even
    // prepared. A pass with job id 0 and a job for a device printer have no end to wait for, so
    // those requests get no "last" and stay open.
    const std::vector<TRow> rows = {
        { "the second of three files fails",
          { { "files",
              { { { "name", "a.pdf" }, { "spool", { 5 } } },
                { { "name", "b.pdf" }, { "fail", "Paper jam" } },
                { { "name", "c.pdf" }, { "spool", { 7 } } } } } },
          { "result:Parsing OK. Starting printing", "error:" + cancelled,
            "file:b.pdf|Job cancelled: Paper jam", "last" },
          { "prepare a.pdf", "print a.pdf copies=1 raw=0 orientation=0", "end a.pdf", "prepare b.pdf",
            "print b.pdf copies=1 raw=0 orientation=0" },
          false },
        { "a file that cannot be written",
          { { "files", { { { "name", "a.pdf" }, { "prepare_fail", "Disk full" } } } } },
          { "result:Parsing OK. Starting printing",
            "error:"
            R"({ "file" : "a.pdf", "id" : -1, "description" : "Job cancelled: Disk full" })",
            "file:a.pdf|Job cancelled: Disk full", "last" },
          { "prepare a.pdf" },
          false },
        { "an invalid job",
          { { "invalid", "InkwellJob parsing error: Invalid printer type" } },
          { "error:InkwellJob parsing error: Invalid printer type", "last" },
          {},
          false },
        { "a pass whose job id was not learnt",
          { { "files", { { { "name", "a.txt" }, { "spool", { 0 } } } } } },
          { "result:Parsing OK. Starting printing",
            "file:FOLDER/|Print job of this file could not be watched" },
          { "prepare a.txt", "print a.txt copies=1 raw=0 orientation=0", "end a.txt" },
          true },
        { "a device printer",
          { { "files", { { { "name", "label.zpl" }, { "copies", 3 } } } },
            { "device", true },
            { "raw", true } },
          { "result:Parsing OK. Starting printing" },
          { "prepare label.zpl", "print label.zpl copies=3 raw=0 orientation=0", "end label.zpl" },
          true },
    };
    int serial = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // The rows share one fixture. Clearing the folders makes World.Folders.front() the folder
        // of this row, and taking the frames leaves just this row's to compare.
        World.Log.clear();
        World.Folders.clear();
        Connection->TakeFrames();
        // A new id for each row, from "job-1001" on, because a message for a request that is still
        // open is ignored. Four digits keep the id at eight characters.
        const std::string id = "job-" + std::to_string(1000 + ++serial);
        Send(id, row.Script);

        std::vector<std::string> expected = row.Frames;
        for (std::string& frame : expected) {
            // The folder's name is known only after the job has run, so the six letters of FOLDER
            // are replaced now with its full path. The invalid job has no folder and no such text.
            if (const auto at = frame.find("FOLDER"); at != std::string::npos && !World.Folders.empty())
                frame.replace(at, 6, GetPrivateTempFolder() + "/" + World.Folders.front());
        }
        EXPECT_EQ(Summaries(Connection->Frames()), expected);
        EXPECT_EQ(World.Log, row.Log);
        // Once printing has ended no folder is left, whether the request closed or stays open.
        EXPECT_TRUE(PumpUntil([&] { return JobFolders().empty() && Handlers.back().expired() == !row.Open; }))
            << JobFolders().size();
    }

    // The failed job's first file was being watched: its statuses reach nobody after the final
    // message, and the handler has ended its subscription.
    const auto before = Connection->Frames().size();
    // This ends job 5 of the first row, long after its final message. Settle then makes sure the
    // watcher has dispatched the block before the frames are counted.
    EndJob(5);
    Settle();
    EXPECT_EQ(Connection->Frames().size(), before);
}

TEST_F(PrintJobHandlerTest, DoneIsHeldBackUntilPrintingHasEnded)
{
    struct TRow
    {
        const char* Name;
        // The second file's job id; 0: the second file goes to no spooler job.
        std::uint32_t Second;
    };
    for (const TRow row : { TRow { "a later file is still to be watched", 6 },
                            TRow { "every job ended while printing", 0 } }) {
        SCOPED_TRACE(row.Name);
        Connection->TakeFrames();
        World.Log.clear();
        // Job 5 ends on the watcher's thread while file b is still printing.
        World.DuringPrint["b.pdf"] = [&](TPrinter&) {
            EndJob(5);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // Sleeps without pumping, so the GUI thread stays blocked inside Print. The status
            // that raises the count to 2 must have come from the watcher's thread, and "seen 2"
            // shows that no "done" came with it.
            while (Summaries(Connection->Frames()).size() < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            World.Log.push_back("seen " + std::to_string(Connection->Frames().size()));
        };
        Json second = { { "name", "b.pdf" } };
        if (row.Second != 0)
            second["spool"] = { row.Second };
        else
            second["spool"] = Json::array();
        // File a's job 5 is reported first, then the hook ends it while b prints. With job 6 to
        // follow, "done" has to wait for that job; with an empty "spool" nothing is left to watch
        // when b has printed.
        Send("job-2000", { { "files", { { { "name", "a.pdf" }, { "spool", { 5 } } }, second } } });
        EXPECT_NE(std::find(World.Log.begin(), World.Log.end(), "seen 2"), World.Log.end());
        if (row.Second != 0) {
            EXPECT_EQ(Summaries(Connection->Frames()),
                      (std::vector<std::string> { "result:Parsing OK. Starting printing", "status:5" }));
            EXPECT_FALSE(JobFolders().empty());
            EndJob(row.Second);
            ExpectFrames({ "result:Parsing OK. Starting printing", "status:5", "status:6",
                           "result:InkwellJob done", "last" });
        } else {
            // Sent by the start phase itself once it has printed the last file.
            EXPECT_EQ(Summaries(Connection->Frames()),
                      (std::vector<std::string> { "result:Parsing OK. Starting printing", "status:5",
                                                  "result:InkwellJob done", "last" }));
        }
        // The next row uses the id job-2000 again, so this request must be over first.
        EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone() && JobFolders().empty(); }));
        World.DuringPrint.clear();
    }
}

TEST_F(PrintJobHandlerTest, RawModeAndOrientationOfThePrinterObject)
{
    struct TRow
    {
        const char* Name;
        bool Raw;
        bool Device;
        const char* Printed;
    };
    const TRow rows[] = {
        { "raw data on a spooler printer", true, false, "print f copies=2 raw=1 orientation=0" },
        { "an archive on a spooler printer", false, false, "print f copies=2 raw=0 orientation=0" },
        // Device printers leave the printer object as it is.
        { "raw data on a device printer", true, true, "print f copies=2 raw=0 orientation=1" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        World.Log.clear();
        // Starts each row from raw off and orientation 1, values the handler has to change for a
        // spooler printer (orientation to 0, raw as the job says) and has to leave alone for a
        // device.
        Printer.SetRawMode(false);
        Printer.SetOrientation(1);
        Send("job-3000",
             { { "files", { { { "name", "f" }, { "copies", 2 } } } },
               { "raw", row.Raw },
               { "device", row.Device } });
        // One file without passes gives three lines, "prepare", "print" and "end"; the printer's
        // state is in the second.
        ASSERT_EQ(World.Log.size(), 3u);
        EXPECT_EQ(World.Log[1], row.Printed);
        // Nor does a landscape file reach the next job.
        EXPECT_EQ(Printer.GetOrientation(), row.Device ? 1 : 0);
        // Ends a request that the row left open, as the device row does, and lets the next row use
        // the id job-3000 on a new connection. The factory is kept, so the new router makes the
        // same scripted handlers.
        Connection->End();
        Connection = std::make_shared<TFakeConnection>();
        Router = TSubscriberManager::Create(&Owner, Log, Connection, Factory);
    }
}

TEST_F(PrintJobHandlerTest, ManualDuplexPromptsBetweenThePasses)
{
    // Two passes each, so each file prompts once. The first gives no text of its own and gets the
    // handler's standard one; the second's text is shown as it is.
    Send("job-4000",
         { { "files",
             { { { "name", "d1" }, { "spool", { 0, 0 } }, { "duplex", "" } },
               { { "name", "d2" }, { "spool", { 0, 0 } }, { "duplex", "Turn the stack" } } } } });
    EXPECT_EQ(
        BusyPrompt.Texts,
        (std::vector<std::string> { "First half of the print job has been printed.\r\nPlease flip over the "
                                    "printed papers for the second side printing and then click [OK];",
                                    "Turn the stack" }));
    EXPECT_EQ(BusyPrompt.Types,
              (std::vector<TMsgDlgType> { TMsgDlgType::mtInformation, TMsgDlgType::mtInformation }));
    EXPECT_EQ(BusyPrompt.Buttons, (std::vector<TMsgDlgButtons> { mbOK, mbOK }));
}

TEST_F(PrintJobHandlerTest, AJobThatArrivesDuringAPromptWaitsItsTurnAndThePromptingJobPreparesItsPrinterAgain)
{
    // The first job set up "Office" with Letter paper for raw data; while its prompt is up another
    // page's request selects "Lab" with A4 and a second job arrives.
    World.DuringPrint["first"] = [](TPrinter& printer) {
        printer.SetPrinter("Office");
        printer.DoSetPaperName("Letter");
    };
    // Leaves the printer in a state that is wrong for the first job's second pass in all three
    // respects: name, raw mode and paper.
    BusyPrompt.While = [&] {
        Printer.SetPrinter("Lab");
        Printer.SetRawMode(false);
        Printer.DoSetPaperName("A4");
        Send("job-5002", { { "files", { { { "name", "second" }, { "spool", { 0 } } } } } });
        // Pumping gives the second job the chance to start during the prompt. In the expected log
        // "prepare second" still comes after "end first".
        PumpFor(50ms);
        World.Log.push_back("prompt closed");
    };
    Send("job-5001",
         { { "files", { { { "name", "first" }, { "spool", { 0, 0 } }, { "duplex", "" } } } },
           { "raw", true } });
    // Cleared so that a later prompt does not send the second job again.
    BusyPrompt.While = nullptr;
    // The waiting job starts from the event loop, not inside Send, so the test pumps until the
    // eight expected lines are there.
    EXPECT_TRUE(PumpUntil([&] { return World.Log.size() >= 8; }));
    EXPECT_EQ(World.Log,
              (std::vector<std::string> { "prepare first", "print first copies=1 raw=1 orientation=0",
                                          "prompt closed", "second pass first on Office raw=1 paper=Letter",
                                          "end first", "prepare second",
                                          "print second copies=1 raw=0 orientation=0", "end second" }));
    std::vector<std::string> second;
    // Frames of both requests share the connection, so the second job's are picked out by the id
    // in their text.
    for (const TFrame& frame : Connection->Frames())
        if (frame.Data.find("job-5002") != std::string::npos)
            second.push_back(Summary(frame));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), "result:Parsing OK. Starting printing");
    // Neither job folder nor the waiting job's copy of its message is left.
    EXPECT_TRUE(PumpUntil([] { return JobFolders().empty(); }));
}

TEST_F(PrintJobHandlerTest, AConnectionThatEndsMidJobLeavesNoFolderHandlerOrSubscription)
{
    std::weak_ptr<TSubscriberManager> router = Router;
    // Only the connection and its handlers hold the router now.
    Router.reset();
    // The page goes between the two passes of a.pdf, after job 8 has been reported and before 9
    // and 10 are.
    BusyPrompt.While = [&] { Connection->End(); };
    Send("job-6000",
         { { "files",
             { { { "name", "a.pdf" }, { "spool", { 8, 9 } }, { "duplex", "" } },
               { { "name", "b.pdf" }, { "spool", { 10 } } } } } });
    BusyPrompt.While = nullptr;
    // The start phase finished the job on a router whose connection had gone; nothing was sent.
    EXPECT_EQ(World.Log.back(), "end b.pdf");
    // This one frame was sent before the connection ended.
    EXPECT_EQ(Summaries(Connection->Frames()),
              (std::vector<std::string> { "result:Parsing OK. Starting printing" }));
    // An expired router shows that no handler or subscription still holds it, since the test gave
    // up its own reference above.
    EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone() && router.expired(); }));
    EXPECT_TRUE(JobFolders().empty());

    // The ended jobs reach nobody.
    for (std::uint32_t job : { 8u, 9u, 10u })
        EndJob(job);
    Settle();
    EXPECT_EQ(Connection->Frames().size(), 1u);
}

TEST_F(PrintJobHandlerTest, AConnectionThatEndsWhileJobsAreWatchedUnsubscribesThem)
{
    Send("job-7000", { { "files", { { { "name", "a.pdf" }, { "spool", { 11 } } } } } });
    ASSERT_FALSE(JobFolders().empty());
    // A later message for the request is ignored.
    Send("job-7000", { { "files", { { { "name", "again.pdf" }, { "spool", { 12 } } } } } });
    EXPECT_EQ(Summaries(Connection->Frames()),
              (std::vector<std::string> { "result:Parsing OK. Starting printing" }));

    Connection->End();
    EXPECT_TRUE(PumpUntil([&] { return AllHandlersGone(); }));
    EXPECT_TRUE(JobFolders().empty());
    EndJob(11);
    Settle();
    EXPECT_EQ(Connection->Frames().size(), 1u);
    // The frame count shows that nothing was delivered; this also rules out a send that was tried
    // and dropped because the connection had ended.
    EXPECT_EQ(Connection->DroppedSends(), 0);
}

// The real parser and descriptors: a raw job for a network printer goes over its own link.
TEST(PrintJobHandlerOnDevices, ARawJobForANetworkPrinterLeavesThePrinterObjectAloneAndNoFolder)
{
    auto recording = std::make_unique<TRecordingPrinter>();
    // A reference into the object that the global Printer owns from here on, so it is valid until
    // FreeGlobalPrinter at the end and the checks on it must come before that.
    TRecordingPrinter& printer = *recording;
    printer.Orientation = 1;
    Printer = std::move(recording);
    TMemoryEventLog log;
    TFakeMainWindow owner;
    auto factory = std::make_shared<THandlerFactory>();
    RegisterPrintJobHandlers(*factory);
    auto connection = std::make_shared<TFakeConnection>();
    auto router = TSubscriberManager::Create(&owner, log, connection, factory);

    TLoopbackListener listener;
    MigrateSiteLists();
    AddSiteToList("127.0.0.1:" + std::to_string(listener.Port()), true);
    // The length is given because the data contains a NUL: ESC, "@label", NUL, 0xff, CR and LF
    // make 1 + 6 + 1 + 1 + 2 = 11 bytes.
    const std::string data("\x1b@label\0\xff\r\n", 11);
    std::string received;
    // The device needs its own thread because the job is sent to it from within DeliverBinary on
    // this one. It asks for one byte more than the data, 12 instead of 11, so a surplus byte would
    // show in the comparison. The text received is read only after join.
    std::thread device([&] {
        const int fd = listener.Accept();
        received = ReadBytes(fd, data.size() + 1, 2s);
        ::close(fd);
    });
    const std::string descriptor
        = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(listener.Port()) + "}";
    const std::uint32_t length = std::uint32_t(data.size());
    // The message starts with the data's length as four bytes in the machine's own order. The data
    // follows, and the descriptor begins right behind it, here at offset 4 + 11 = 15.
    std::string message(reinterpret_cast<const char*>(&length), 4);
    connection->DeliverBinary(std::string("iwj\x02", 4) + message + data + descriptor + "--netjob01");
    device.join();

    EXPECT_EQ(received, data);
    // Nothing more comes unless printing fails; the request stays open until its page goes.
    EXPECT_EQ(Summaries(connection->Frames()),
              (std::vector<std::string> { "result:Parsing OK. Starting printing" }));
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(printer.Calls.empty()) << printer.Calls.front();
    EXPECT_EQ(printer.Orientation, 1);
    EXPECT_TRUE(JobFolders().empty());
    connection->End();
    router.reset();
    FreeGlobalPrinter();
}

TEST(PrinterTurn, QueuedJobsRunInOrderFromTheEventLoopAfterTheHolderAndAfterItsFailure)
{
    std::vector<std::string> log;
    // The turn belongs to the process, not to this test: the steps below hold only if earlier
    // tests have given it back.
    ASSERT_TRUE(TPrinterTurn::Available());
    // A free turn runs the job at once on the caller's stack, so its exception comes back to the
    // caller. Run returns false for a job that has to queue; it runs later from the event loop,
    // where the failure of "third" must not keep "fourth" from running.
    EXPECT_THROW(TPrinterTurn::Run([&] {
                     log.push_back("first");
                     EXPECT_TRUE(TPrinterTurn::Held());
                     // The queued lambdas run after the outer one has ended. They refer to log,
                     // which lives in the test's own scope, so the queue must be empty before the
                     // test returns.
                     EXPECT_FALSE(TPrinterTurn::Run([&] { log.push_back("second"); }));
                     EXPECT_FALSE(TPrinterTurn::Run([&] {
                         log.push_back("third");
                         throw std::runtime_error("third failed");
                     }));
                     EXPECT_FALSE(TPrinterTurn::Run([&] { log.push_back("fourth"); }));
                     // Waiting in a nested loop starts none of them.
                     const auto until = std::chrono::steady_clock::now() + 50ms;
                     MainThread::PumpWhile([&] { return std::chrono::steady_clock::now() < until; });
                     log.push_back("first done");
                     throw std::runtime_error("first failed");
                 }),
                 std::runtime_error);
    EXPECT_FALSE(TPrinterTurn::Held());
    // The holder's failure releases the turn but starts nothing by itself: second, third and
    // fourth still wait for the event loop.
    EXPECT_EQ(TPrinterTurn::Waiting(), 3u);
    // A newcomer queues behind the waiting jobs.
    EXPECT_FALSE(TPrinterTurn::Available());
    EXPECT_FALSE(TPrinterTurn::Run([&] { log.push_back("fifth"); }));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Available is false while jobs wait, as checked above, so this pumps until the queue has run
    // dry, "fifth" included.
    MainThread::PumpWhile(
        [&] { return !TPrinterTurn::Available() && std::chrono::steady_clock::now() < deadline; });
    EXPECT_EQ(log,
              (std::vector<std::string> { "first", "first done", "second", "third", "fourth", "fifth" }));
}

} // namespace
} // namespace lark::test
