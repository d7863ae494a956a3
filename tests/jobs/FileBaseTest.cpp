/*
 * Checks how a page range is validated, expanded into passes and sent to a printer, and how the
 * resulting job id is reported. Small printables stand in for real documents: one logs the pages
 * of each pass and draws them on a recording printer, the other returns a preset id. PrintFile
 * drives them, and the tests compare the log with the events raised through the settings'
 * callbacks. Where the printable yields id 0, a fake WMI provider registered for the test's scope
 * supplies the spooled jobs to search. The remaining tests cover password decryption, custom paper
 * size and file paths.
 */
#include "jobs/FileBase.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Wmi.h"
#include "platform/Prompt.h"
#include "printers/RecordingPrinter.h"
#include "support/Failure.h"
#include "support/ScriptedPrompt.h"

namespace lark {
namespace {

using test::TRecordingPrinter;
using TPages = std::vector<std::string>;

// An empty list gives an empty string, which is how an empty pass shows up in the expectations
// below.
std::string Joined(const TPages& pages)
{
    std::string text;
    for (const auto& p : pages)
        text += (text.empty() ? "" : ",") + p;
    return text;
}

// A drawn document of PageCount pages: one document per call, a text line per page.
class TDrawnFile : public TFileBase
{
public:
    TDrawnFile(TPrinter& printer, TJobFileInfo& info, int pageCount)
        : TFileBase("/tmp/job/" + info.FileName, printer, info), FPageCount(pageCount)
    {
    }

    std::uint32_t PrintPages(const TPages& pages) override
    {
        // Logging comes before the failure check, so a failing call is still recorded and
        // FailOnCall counts from 1. Its default 0 never matches, since the log holds at least one
        // entry by then.
        Log.push_back("PrintPages(" + Joined(pages) + ")");
        if (FailOnCall == static_cast<int>(Log.size()))
            throw ELarkError("the printer went away");
        // A pass without pages still opens a document, then aborts it and returns 0, so no job id
        // comes out of it.
        if (pages.empty()) {
            Printer->BeginDoc();
            Printer->Abort();
            return 0;
        }
        Printer->BeginDoc();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // BeginDoc already provides the first page; calling NewPage for it too would put a
            // blank sheet in front.
            if (i > 0)
                Printer->NewPage();
            Printer->GetCanvas().TextOut(0, 0, "page " + pages[i]);
        }
        return static_cast<std::uint32_t>(Printer->EndDoc());
    }
    std::int32_t GetPageCount() override { return FPageCount; }

    std::vector<std::string> Log;
    int FailOnCall = 0;

private:
    int FPageCount;
};

class TDuplexableInfo : public TJobFileInfoDuplexable
{
public:
    // The tests construct their printables directly, so this override exists to make the class
    // concrete.
    std::unique_ptr<TFileBase> CreateFile(TPrinter&) override { return nullptr; }
};

class TWholeFileInfo : public TJobFileInfo
{
public:
    bool HasPassword() const override { return PasswordKind; }
    std::unique_ptr<TFileBase> CreateFile(TPrinter&) override { return nullptr; }
    bool PasswordKind = false;
};

class TWholeFile : public TFileBase
{
public:
    TWholeFile(TPrinter& printer, TJobFileInfo& info) : TFileBase("/tmp/job/whole.bin", printer, info) { }
    // Id stands for what the spooler told the printable. Left at 0 it means the id was not learnt,
    // which sends PrintFile to the WMI lookup.
    std::uint32_t Print() override { return Id; }
    std::int32_t GetPageCount() override { return 1; }
    std::uint32_t Id = 0;
};

// Spooled jobs as the WMI stand-in serves them, in enumeration order.
class TFakePrintJobs : public TWmiProvider
{
public:
    explicit TFakePrintJobs(std::vector<std::pair<std::uint32_t, std::string>> jobs) : FJobs(std::move(jobs))
    {
    }
    std::string ClassName() const override { return "Win32_PrintJob"; }
    std::vector<std::string> PropertyNames() const override { return { "JobId", "Name" }; }
    std::vector<TWmiObject> Enumerate() override
    {
        // The objects are built afresh on each call and keep the order of FJobs, which matters
        // where several names match.
        std::vector<TWmiObject> objects;
        for (const auto& [id, name] : FJobs) {
            TWmiObject o("Win32_PrintJob");
            o.Set("JobId", TWmiValue(id));
            o.Set("Name", TWmiValue(name));
            objects.push_back(std::move(o));
        }
        return objects;
    }

private:
    std::vector<std::pair<std::uint32_t, std::string>> FJobs;
};

// Registers the fake jobs with the shared WMI service and removes them by class name on
// destruction. Two of these alive at once would share that name, so the tests keep one per scope.
class TScopedJobs
{
public:
    explicit TScopedJobs(std::vector<std::pair<std::uint32_t, std::string>> jobs)
    {
        WmiService().RegisterProvider(std::make_shared<TFakePrintJobs>(std::move(jobs)));
    }
    ~TScopedJobs() { WmiService().UnregisterProvider("Win32_PrintJob"); }
};

// The job id set here is what the recording printer gives for a finished document, and tests
// compare it with the id reported.
TRecordingPrinter::TScript OnePrinter(std::int32_t jobId = 42)
{
    TRecordingPrinter::TScript script;
    script.Printers = { "LarkTest" };
    script.JobId = jobId;
    return script;
}

TEST(PageRange, ValidityOfRangeTextsByPageCount)
{
    struct TCase
    {
        const char* Range;
        int Pages;
        bool Valid;
    };
    // Blanks around numbers, commas and hyphens are accepted, and repeated pages are allowed.
    // Zero, pages past the end, descending spans, empty items, signs, hex and numbers too large
    // for an integer are refused. An empty text is invalid here, although PrintFile turns it into
    // all pages before checking.
    const TCase cases[] = {
        { "1, 3-4", 4, true },
        { " 1 ,3 - 4 ", 4, true },
        { "2,2", 4, true },
        { "4", 4, true },
        { "1-4", 4, true },
        { "4-4", 4, true },
        { "0", 4, false },
        { "5", 4, false },
        { "3-2", 4, false },
        { "1-2-3", 4, false },
        { "1,,2", 4, false },
        { "a", 4, false },
        { "1,", 4, false },
        { ",1", 4, false },
        { "-1", 4, false },
        { "1-", 4, false },
        { "+2", 4, false },
        { "0x2", 4, false },
        { "99999999999", 4, false },
        { "1-99999999999", 4, false },
        { "1", 0, false },
        { "1", 1, true },
        { "", 4, false },
        // At most kMaxRangePages pages in all, repeats included.
        { "1-100000", 100000, true },
        { "1-50000,50001-100000", 100000, true },
        { "1-100000,1", 100000, false },
        { "1-99999,2-3", 100000, false },
    };
    TRecordingPrinter printer(OnePrinter());
    for (const auto& c : cases) {
        TDuplexableInfo info;
        TDrawnFile file(printer, info, c.Pages);
        EXPECT_EQ(file.IsValidRange(c.Range), c.Valid) << '"' << c.Range << "\" on " << c.Pages << " pages";
    }
}

// With manual duplex, pass 0 takes the even pages in descending order and pass 1 the odd pages
// ascending: 1-5 gives 4,2 and then 1,3,5. Reverse flips both passes, giving 2,4 and 5,3,1.
// Without manual duplex the pass number makes no difference.
TEST(PageRange, ExpansionByDuplexReverseAndPass)
{
    struct TCase
    {
        const char* Range;
        bool ManualDuplex, Reverse;
        const char* Pass0;
        const char* Pass1;
    };
    // Parity is judged by page number, not by position in the list: 1-3,2 holds 1,2,3,2, so its
    // even pass is 2,2. A descending span such as 3-2 expands to nothing instead of raising,
    // because rejecting it is the validity check's task.
    const TCase cases[] = {
        { "1-5", false, false, "1,2,3,4,5", "1,2,3,4,5" },
        { "1-5", true, false, "4,2", "1,3,5" },
        { "1-5", true, true, "2,4", "5,3,1" },
        { "1-5", false, true, "5,4,3,2,1", "5,4,3,2,1" },
        { "1", true, false, "", "1" },
        { "2,2", false, false, "2,2", "2,2" },
        { "1, 3-4", false, false, "1,3,4", "1,3,4" },
        { "1-4", true, false, "4,2", "1,3" },
        { "3-2", false, false, "", "" },
        { "01,3-4", false, false, "1,3,4", "1,3,4" },
        { "1-3,2", true, false, "2,2", "1,3" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Joined(TFileBase::ExpandRange(c.Range, c.ManualDuplex, c.Reverse, 0)), c.Pass0)
            << c.Range << " duplex " << c.ManualDuplex << " reverse " << c.Reverse;
        EXPECT_EQ(Joined(TFileBase::ExpandRange(c.Range, c.ManualDuplex, c.Reverse, 1)), c.Pass1)
            << c.Range << " duplex " << c.ManualDuplex << " reverse " << c.Reverse;
    }
    // Text that is not a number does raise, even though expansion skips the page-count check.
    EXPECT_THROW(TFileBase::ExpandRange("a-3", false, false, 0), EConvertError);
}

// The filled-in range is written back to the settings, so a caller can read 1-3 from info
// afterwards. One PrintPages call and one id show that both passes are not run when manual duplex
// is off.
TEST(PrintFile, EmptyRangeBecomesAllPagesInOneDocument)
{
    TRecordingPrinter printer(OnePrinter(42));
    printer.SetPrinter("LarkTest");
    TDuplexableInfo info;
    info.FileName = "report.pdf";
    std::vector<std::uint32_t> ids;
    info.OnJobSpooled = [&](std::uint32_t id) { ids.push_back(id); };
    TDrawnFile file(printer, info, 3);
    PrintFile(file);
    EXPECT_EQ(info.Range, "1-3");
    EXPECT_EQ(file.Log, (TPages { "PrintPages(1,2,3)" }));
    EXPECT_EQ(ids, (std::vector<std::uint32_t> { 42 }));
    EXPECT_TRUE(printer.Called("Canvas.TextOut(0,0,page 3)"));
}

TEST(PrintFile, ManualDuplexPromptsBetweenTwoReportedPasses)
{
    TRecordingPrinter printer(OnePrinter(42));
    printer.SetPrinter("LarkTest");
    TScriptedPrompt prompt;
    // The answer has to be queued before printing starts, since the callback below shows the
    // prompt in the middle of PrintFile.
    prompt.Answer(TModalResult::mrOk);
    TScopedPrompt scoped(prompt);
    TDuplexableInfo info;
    info.FileName = "letter.pdf";
    info.Range = "1-5";
    info.ManualDuplex = true;
    info.DuplexMessage = "Turn the pages over";
    std::vector<std::string> events;
    info.OnJobSpooled = [&](std::uint32_t id) { events.push_back("job " + std::to_string(id)); };
    info.OnManualDuplex = [&](const std::string& message) {
        events.push_back("prompt " + message);
        ShowPrompt(message, TMsgDlgType::mtInformation, mbOK);
        // Changing the script inside the callback gives the second document id 43. Had the prompt
        // come before the first pass or after the second, the ids in events would differ.
        printer.Script.JobId = 43;
    };
    // The printable takes the settings' events when it is made.
    TDrawnFile file(printer, info, 5);
    PrintFile(file);
    EXPECT_EQ(file.Log, (TPages { "PrintPages(4,2)", "PrintPages(1,3,5)" }));
    ASSERT_EQ(prompt.Calls().size(), 1u);
    EXPECT_EQ(prompt.Calls()[0].Text, "Turn the pages over");
    EXPECT_EQ(events, (TPages { "job 42", "prompt Turn the pages over", "job 43" }));
    EXPECT_EQ(info.Range, "1-5");
}

// Page 1 is odd, so the even pass has nothing to print. It is still run, reported with id 0 and
// followed by the prompt, which keeps the sequence of events the same for a document of any
// length.
TEST(PrintFile, OnePageManualDuplexCallsThePrintableWithAnEmptyFirstPass)
{
    TRecordingPrinter printer(OnePrinter(7));
    printer.SetPrinter("LarkTest");
    TDuplexableInfo info;
    info.FileName = "one.pdf";
    info.ManualDuplex = true;
    std::vector<std::string> events;
    info.OnJobSpooled = [&](std::uint32_t id) { events.push_back("spooled " + std::to_string(id)); };
    info.OnManualDuplex = [&](const std::string&) { events.push_back("prompt"); };
    // The first pass returns 0 and triggers a lookup by name; an empty job list makes that lookup
    // find nothing, so 0 is what gets reported.
    TScopedJobs jobs({});
    TDrawnFile file(printer, info, 1);
    PrintFile(file);
    EXPECT_EQ(file.Log, (TPages { "PrintPages()", "PrintPages(1)" }));
    EXPECT_EQ(events, (TPages { "spooled 0", "prompt", "spooled 7" }));
}

// Page 5 of a four-page document fails the check. The message starts with FileName as the settings
// hold it, subfolder included, and neither the printable nor the printer has been called by then.
TEST(PrintFile, InvalidRangeRaisesBeforeAnythingIsPrinted)
{
    TRecordingPrinter printer(OnePrinter());
    TDuplexableInfo info;
    info.FileName = "sub/report.pdf";
    info.Range = "1-5";
    bool spooled = false;
    info.OnJobSpooled = [&](std::uint32_t) { spooled = true; };
    TDrawnFile file(printer, info, 4);
    try {
        PrintFile(file);
        FAIL() << "nothing raised";
    } catch (const ELarkError& e) {
        EXPECT_EQ(std::string(e.what()), "sub/report.pdf: Invalid Page Range");
    }
    EXPECT_TRUE(file.Log.empty());
    EXPECT_FALSE(spooled);
    EXPECT_FALSE(printer.Called("DoBeginDoc"));
}

// A range of a few KiB that would expand to tens of millions of pages, and a whole file beyond the
// cap, are refused before anything is expanded or printed.
TEST(PrintFile, RangesBeyondThePageCapAreRefused)
{
    // The nine-character piece is added 456 times, reaching 4104 characters. Expanded, that would
    // be 45.6 million pages, although each span alone is within the document.
    std::string range;
    while (range.size() < 4096)
        range += "1-100000,";
    // A trailing comma is invalid in itself, so it must go for the page cap to be the reason for
    // the refusal.
    range.pop_back();
    TRecordingPrinter printer(OnePrinter());
    TDuplexableInfo info;
    info.FileName = "big.pdf";
    info.Range = range;
    TDrawnFile file(printer, info, 100000);
    EXPECT_FALSE(file.IsValidRange(range));
    EXPECT_EQ(Failure([&] { PrintFile(file); }), "big.pdf: Invalid Page Range");
    EXPECT_TRUE(file.Log.empty());
    // Unchecked callers are stopped too, before the list is built.
    EXPECT_EQ(Failure([&] { TFileBase::ExpandRange("1-2147483647", false, false, 0); }),
              "Invalid Page Range");
    // The cap holds for a single duplex pass as well, where half of the pages would be left out of
    // the list.
    EXPECT_EQ(Failure([&] { TFileBase::ExpandRange(range, true, false, 1); }), "Invalid Page Range");

    TDuplexableInfo whole;
    whole.FileName = "huge.txt";
    // With no range given, the whole document is one page over the cap, so leaving the range empty
    // is no way round it.
    TDrawnFile huge(printer, whole, static_cast<int>(kMaxRangePages) + 1);
    EXPECT_EQ(Failure([&] { PrintFile(huge); }), "huge.txt: Invalid Page Range");
    EXPECT_TRUE(huge.Log.empty());
    EXPECT_FALSE(printer.Called("DoBeginDoc"));
}

// Four pages give the passes 4,2 and 1,3. The first is reported as soon as it is spooled, so its
// id survives the exception raised in the second. No OnManualDuplex handler is set, and the passes
// run without one.
TEST(PrintFile, FailingSecondPassLeavesTheFirstReported)
{
    TRecordingPrinter printer(OnePrinter(42));
    printer.SetPrinter("LarkTest");
    TDuplexableInfo info;
    info.FileName = "a.pdf";
    info.ManualDuplex = true;
    std::vector<std::uint32_t> ids;
    info.OnJobSpooled = [&](std::uint32_t id) { ids.push_back(id); };
    TDrawnFile file(printer, info, 4);
    file.FailOnCall = 2;
    EXPECT_THROW(PrintFile(file), ELarkError);
    EXPECT_EQ(ids, (std::vector<std::uint32_t> { 42 }));
}

TEST(PrintFile, AnIdNotLearntIsLookedUpByTheFilesNameAmongTheSpooledJobs)
{
    struct TCase
    {
        std::vector<std::pair<std::uint32_t, std::string>> Jobs;
        std::uint32_t Expected;
    };
    // In the last case job 9 is expected: its name merely contains whole.bin, and it is enumerated
    // after job 3, whose path ends in the same name in capitals. Job 4 comes later still but does
    // not match.
    const TCase cases[] = {
        { {}, 0 },
        { { { 3, "other.txt" } }, 0 },
        { { { 3, "c:\\docs\\WHOLE.BIN" }, { 9, "whole.bin copy" }, { 4, "unrelated" } }, 9 },
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the provider is unregistered before the next case
        // registers its own.
        TScopedJobs jobs(c.Jobs);
        TRecordingPrinter printer(OnePrinter());
        TWholeFileInfo info;
        std::vector<std::uint32_t> ids;
        info.OnJobSpooled = [&](std::uint32_t id) { ids.push_back(id); };
        TWholeFile file(printer, info);
        PrintFile(file);
        EXPECT_EQ(ids, (std::vector<std::uint32_t> { c.Expected })) << c.Jobs.size();
    }
    // A quote in the name stays inside the literal, and the filter's wildcards in the name do not
    // let a later job with another name win.
    TScopedJobs jobs({ { 11, "it's 100%_done.pdf" }, { 12, "it's 100 and Xdone.pdf" } });
    TRecordingPrinter printer(OnePrinter());
    TWholeFileInfo info;
    TWholeFile file(printer, info);
    EXPECT_EQ(file.GetJobIdFromWMI("/tmp/job/it's 100%_done.pdf"), 11u);
    // A path ending in a separator has no file name to search for, and the answer is 0 instead of
    // an arbitrary job.
    EXPECT_EQ(file.GetJobIdFromWMI("/tmp/job/"), 0u);
}

// Job 9 carries the matching name, so a lookup would report 9. Getting 31 shows that a nonzero id
// from the printable bypasses the search.
TEST(PrintFile, AnIdFromThePrintableIsReportedAsItIs)
{
    TScopedJobs jobs({ { 9, "whole.bin" } });
    TRecordingPrinter printer(OnePrinter());
    TWholeFileInfo info;
    std::vector<std::uint32_t> ids;
    info.OnJobSpooled = [&](std::uint32_t id) { ids.push_back(id); };
    TWholeFile file(printer, info);
    file.Id = 31;
    PrintFile(file);
    EXPECT_EQ(ids, (std::vector<std::uint32_t> { 31 }));
}

// An empty result is not remembered, so two reads call the handler twice. Once it answers "plain"
// the value is kept, and the fourth read leaves the count at 3.
TEST(JobFileInfo, PasswordIsDecryptedOnceWhileTheResultIsNotEmpty)
{
    TWholeFileInfo info;
    info.PasswordKind = true;
    info.Password = "sealed";
    int calls = 0;
    std::string answer;
    info.OnDecrypt = [&](const std::string& text) {
        ++calls;
        EXPECT_EQ(text, "sealed");
        return answer;
    };
    EXPECT_EQ(info.GetPassword(), "");
    EXPECT_EQ(info.GetPassword(), "");
    EXPECT_EQ(calls, 2);
    answer = "plain";
    EXPECT_EQ(info.GetPassword(), "plain");
    EXPECT_EQ(info.GetPassword(), "plain");
    EXPECT_EQ(calls, 3);

    // The handler is reached just when the kind has a password and the sealed text is not empty.
    // These two objects each miss one of those conditions and share the same counter, which
    // therefore stays at 3.
    TWholeFileInfo noPasswordKind;
    noPasswordKind.Password = "sealed";
    noPasswordKind.OnDecrypt = [&](const std::string&) {
        ++calls;
        return std::string("plain");
    };
    EXPECT_EQ(noPasswordKind.GetPassword(), "");
    TWholeFileInfo empty;
    empty.PasswordKind = true;
    empty.OnDecrypt = noPasswordKind.OnDecrypt;
    EXPECT_EQ(empty.GetPassword(), "");
    EXPECT_EQ(calls, 3);
}

TEST(JobFileInfo, CustomPaperSizeIsSharedWithThePrintableAndPathStaysInTheFolder)
{
    TRecordingPrinter printer(OnePrinter());
    TWholeFileInfo info;
    TWholeFile plain(printer, info);
    EXPECT_FALSE(plain.HasCustomPaperSize());
    // A size with a zero side does not count as custom: 100x0 is treated like no size at all.
    info.CustomPaperSize = std::make_unique<TCustomPaperSize>("Custom.100x0mm");
    TWholeFile zero(printer, info);
    EXPECT_FALSE(zero.HasCustomPaperSize());
    info.CustomPaperSize = std::make_unique<TCustomPaperSize>("Custom.100x150mm");
    TWholeFile sized(printer, info);
    EXPECT_TRUE(sized.HasCustomPaperSize());
    // Comparing addresses shows that the printable refers to the settings' object instead of a
    // copy, so info must outlive it.
    EXPECT_EQ(sized.CustomPaperSize, info.CustomPaperSize.get());

    info.Folder = "/tmp/pfgjob/";
    // Backslashes become slashes, so sub\a.pdf is found beneath the folder. A name that climbs out
    // with .. raises instead of giving a path.
    info.FileName = "sub\\a.pdf";
    EXPECT_EQ(info.FilePath(), "/tmp/pfgjob/sub/a.pdf");
    info.FileName = "..\\..\\etc\\passwd";
    EXPECT_THROW(info.FilePath(), ELarkError);
}

} // namespace
} // namespace lark
