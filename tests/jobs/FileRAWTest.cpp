/*
 * Prints raw files on a recording printer and checks the exact bytes and the order of printer
 * calls, without a spooler. The fixture puts a data file into a folder of its own, creates the job
 * file from the info and sends it through PrintFile; the printer collects the data in Written and
 * the steps in Calls. By shortening, refusing or swallowing single writes, the printer drives the
 * paths for partial and failed output. The printer has to be selected and the data written before
 * a normal print.
 */
#include "jobs/FileRAW.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "printers/RecordingPrinter.h"

namespace lark {
namespace {

namespace fs = std::filesystem;
using test::TRecordingPrinter;

// Takes at most Limit bytes per write; a write numbered FailAt (from 1) is refused, or takes no
// byte when ZeroInstead is set.
class TPartialPrinter : public TRecordingPrinter
{
public:
    TPartialPrinter() : TRecordingPrinter(OnePrinter()) { }

    static TScript OnePrinter()
    {
        TScript script;
        script.Printers = { "LarkTest" };
        script.JobId = 77;
        return script;
    }

    bool Write(const void* buffer, std::int32_t count, std::int32_t& written) override
    {
        ++FWrites;
        // Writes are counted from 1, so the default FailAt of 0 never matches. A refusal returns
        // false, while the other failure returns true with written at 0; a caller that looked only
        // at the result would repeat that write without progress. The base class is bypassed, so
        // the call is logged by hand.
        if (FWrites == FailAt) {
            written = 0;
            Calls.push_back(ZeroInstead ? "Write(took nothing)" : "Write(refused)");
            return ZeroInstead;
        }
        return TRecordingPrinter::Write(buffer, std::min(count, Limit), written);
    }

    std::int32_t Limit = 1 << 30;
    int FailAt = 0;
    bool ZeroInstead = false;
    int FWrites = 0;
};

class FileRAW : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FFolder = fs::path(::testing::TempDir()) / ("raw-" + std::to_string(::getpid()));
        fs::create_directories(FFolder);
        FInfo.Folder = FFolder.string() + "/";
        FInfo.FileName = "raw0123456789abcdef0123456789abcdef";
        FInfo.Copies = 3;
        FPrinter.SetPrinter("LarkTest");
    }
    void TearDown() override { fs::remove_all(FFolder); }

    void WriteData(const std::string& data)
    {
        std::ofstream(FFolder / FInfo.FileName, std::ios::binary) << data;
    }

    std::uint32_t Print()
    {
        auto file = FInfo.CreateFile(FPrinter);
        std::uint32_t reported = 0;
        // The handler is set after CreateFile, so it is also assigned to the file itself. If no
        // job is reported, the result stays 0.
        FInfo.OnJobSpooled = [&](std::uint32_t id) { reported = id; };
        file->OnJobSpooled = FInfo.OnJobSpooled;
        PrintFile(*file);
        return reported;
    }

    fs::path FFolder;
    TJobFileRAW FInfo;
    TPartialPrinter FPrinter;
};

std::string Bytes()
{
    const char head[] = "\0\x1b%-12345X@PJL\r\n";
    std::string data(head, sizeof head - 1);
    for (int i = 0; i < 3000; ++i)
        data += static_cast<char>(i * 7);
    return data;
}

TEST_F(FileRAW, EveryCopyIsWrittenInOrderIntoOneDocument)
{
    const std::string data = Bytes();
    WriteData(data);
    // Three copies of 3016 bytes at no more than 1000 per write need at least ten writes, so the
    // rest of a short write must be sent on without gaps or repeats.
    FPrinter.Limit = 1000;
    EXPECT_EQ(Print(), 77u);
    EXPECT_EQ(FPrinter.Written, data + data + data);
    EXPECT_TRUE(FPrinter.GetRawMode());
    EXPECT_EQ(std::count(FPrinter.Calls.begin(), FPrinter.Calls.end(), "DoBeginDoc"), 1);
    EXPECT_LT(FPrinter.PositionOf("RawModeChanging"), FPrinter.PositionOf("DoBeginDoc"));
    EXPECT_LT(FPrinter.PositionOf("DoBeginDoc"), FPrinter.PositionOf("Write(1000)"));
    EXPECT_TRUE(FPrinter.Called("DoEndDoc"));
    // The printer's own copy count is not used to repeat the data.
    EXPECT_FALSE(FPrinter.Called("DoSetCopies(3)"));
}

TEST_F(FileRAW, NoCopiesGiveADocumentWithoutData)
{
    WriteData(Bytes());
    FInfo.Copies = 0;
    EXPECT_EQ(Print(), 77u);
    EXPECT_EQ(FPrinter.Written, "");
    EXPECT_TRUE(FPrinter.Called("DoEndDoc"));
}

TEST_F(FileRAW, AWriteThatFailsOrTakesNothingAbortsTheDocument)
{
    for (bool zero : { false, true }) {
        SCOPED_TRACE(zero ? "takes nothing" : "refused");
        WriteData(Bytes());
        FPrinter.Calls.clear();
        FPrinter.Written.clear();
        FPrinter.Limit = 1000;
        // Both rounds share one printer, so the counter and the recordings start afresh; otherwise
        // write 2 of the second round would not be the one that fails.
        FPrinter.FWrites = 0;
        FPrinter.FailAt = 2;
        FPrinter.ZeroInstead = zero;
        TFileRAW file(FInfo.Folder + FInfo.FileName, FPrinter, FInfo);
        try {
            file.Print();
            ADD_FAILURE() << "nothing raised";
        } catch (const EPrinter& e) {
            EXPECT_EQ(std::string(e.what()), "The printer did not take the raw data");
        }
        EXPECT_TRUE(FPrinter.Called("DoAbort"));
        EXPECT_FALSE(FPrinter.Called("DoEndDoc"));
        EXPECT_FALSE(FPrinter.GetPrinting());
        // Only the first write got through: 1000 bytes are recorded and the second write ended the
        // job.
        EXPECT_EQ(FPrinter.Written.size(), 1000u);
        FPrinter.FailAt = 0;
    }
}

TEST_F(FileRAW, AMissingFileRaisesTheStreamErrorBeforeADocumentStarts)
{
    // No data file was written here. Print covers both creating and printing the file, so the
    // error may come from either step.
    EXPECT_THROW(Print(), EStreamError);
    EXPECT_FALSE(FPrinter.Called("DoBeginDoc"));
}

TEST_F(FileRAW, ADocumentStartTheSpoolerRefusesReachesTheCallerAsThePrintersError)
{
    WriteData(Bytes());
    FPrinter.Script.RefuseBeginDoc = "The printer LarkTest does not accept jobs";
    bool reported = false;
    auto file = FInfo.CreateFile(FPrinter);
    // Set directly on the file, because this test bypasses the Print helper in order to see that
    // no job is reported.
    file->OnJobSpooled = [&](std::uint32_t) { reported = true; };
    try {
        PrintFile(*file);
        ADD_FAILURE() << "nothing raised";
    } catch (const EPrinter& e) {
        EXPECT_EQ(std::string(e.what()), "The printer LarkTest does not accept jobs");
    }
    EXPECT_FALSE(reported);
    EXPECT_FALSE(FPrinter.GetPrinting());
    EXPECT_EQ(FPrinter.Written, "");
}

TEST_F(FileRAW, ANameLeadingOutOfTheJobFolderIsRefused)
{
    // On Linux a backslash is an ordinary character in a file name, yet this name must still be
    // refused as a path leading upwards.
    FInfo.FileName = "..\\outside.prn";
    EXPECT_THROW(FInfo.CreateFile(FPrinter), ELarkError);
    // No file named x exists in the folder, so neither the constructor nor the page count may
    // depend on opening it.
    EXPECT_EQ(TFileRAW(FFolder.string() + "/x", FPrinter, FInfo).GetPageCount(), 1);
}

} // namespace
} // namespace lark
