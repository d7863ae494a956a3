// The scanners watcher and one scan against SANE's test back end: the list, a scan in each
// format, the feeder until it is empty, cancelling, failing devices, unknown names, and the one
// scan of the process.
#include "service/ScannersWatcher.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SaneTestSupport.h"
#include "platform/MainThread.h"
#include "platform/SaneScanner.h"

namespace lark::test {
namespace {

// The kind of an encoded page by its first bytes.
std::string Magic(const std::vector<std::uint8_t>& bytes)
{
    // Takes at most five bytes, the length of "%PDF-", and fewer from a shorter page, so empty
    // input does not read past its end.
    const std::string head(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 5));
    if (head.rfind("\xFF\xD8", 0) == 0)
        return "jpeg";
    if (head.rfind("\x89PNG", 0) == 0)
        return "png";
    // TIFF has two byte orders. After "MM" comes a zero byte, which would end a C string, so only
    // the two letters are compared there.
    if (head.rfind("II*", 0) == 0 || head.rfind("MM", 0) == 0)
        return "tiff";
    if (head == "%PDF-")
        return "pdf";
    return "unknown";
}

// A device with its events recorded as "page:<kind>", "error:<text>", "disabled", "done" and
// "aborted".
struct TRecordedScan
{
    // Held by pointer so that a test can destroy the device and keep the recorded events.
    std::unique_ptr<TScannerDevice> Device;
    std::vector<std::string> Events;
    // Set by the empty page or by an abort. Errors and "disabled" leave it alone, since more
    // events may follow them.
    bool Ended = false;

    // The callbacks hold this object's address, so it must stay where it was built. The device's
    // constructor throws for an unknown name or while another scan runs, and then no recording
    // exists.
    TRecordedScan(TScannersWatcher& watcher, const Json& request)
        : Device(std::make_unique<TScannerDevice>(TClientScanJobParser(request), watcher))
    {
        // Called once per page with its bytes and once more with none, which marks the end: a
        // single JPEG page records "page:jpeg" and then "done".
        Device->OnDone = [this](TScannerDevice& d) {
            Events.push_back(d.Bytes().empty() ? "done" : "page:" + Magic(d.Bytes()));
            Ended = Ended || d.Bytes().empty();
        };
        Device->OnError = [this](TScannerDevice& d) { Events.push_back("error:" + d.Message()); };
        Device->OnDisabled = [this](TScannerDevice&) { Events.push_back("disabled"); };
        Device->OnAborted = [this](TScannerDevice&) {
            Events.push_back("aborted");
            Ended = true;
        };
    }
    // Pumps the main thread, where the callbacks run, for at most 60 seconds. A failed ASSERT
    // leaves only this helper, not the test.
    void WaitForEnd()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        MainThread::PumpWhile([&] { return !Ended && std::chrono::steady_clock::now() < until; });
        ASSERT_TRUE(Ended);
    }
};

// Keys in extra replace the defaults or join them: a resolution of 100 replaces 25, while the
// scanner stays test:0.
Json Request(Json extra = Json::object())
{
    Json request { { "scanner_name", "test:0" }, { "resolution", 25 } };
    request.update(extra);
    return request;
}

// The expected events of a feeder scan: "page:jpeg", 3 and { "done" } give four entries.
std::vector<std::string> Repeat(const std::string& item, int count, std::vector<std::string> tail)
{
    std::vector<std::string> events(std::size_t(count), item);
    events.insert(events.end(), tail.begin(), tail.end());
    return events;
}

// Devices take the watcher by reference. The scans are locals of the test body, so they are gone
// before the fixture destroys it.
class ScannersWatcherTest : public testing::Test
{
protected:
    std::unique_ptr<TScannersWatcher> Watcher = std::make_unique<TScannersWatcher>();
};

TEST_F(ScannersWatcherTest, ListsTheTestDevicesByName)
{
    const std::vector<std::string> names = Watcher->GetScannerNames();
    EXPECT_EQ(names, (std::vector<std::string> { "test:0", "test:1" }));
    EXPECT_EQ(Watcher->GetScannerNames(), names); // listing again restarts SANE and sees the same
}

// Mode and Format go into the request as they are; Kind is the word Magic should find for the page
// that comes back.
struct TFormatCase
{
    int Mode;
    int Format;
    const char* Kind;
};

TEST_F(ScannersWatcherTest, ScansOnePageInEachFormatThenEnds)
{
    // Black and white is paired with PNG, TIFF and PDF, but not with JPEG.
    const TFormatCase cases[] = { { pmColor, ifJPG, "jpeg" },        { pmColor, ifPNG, "png" },
                                  { pmGrayscale, ifTIFF, "tiff" },   { pmColor, ifPDF, "pdf" },
                                  { pmBlackAndWhite, ifPNG, "png" }, { pmBlackAndWhite, ifTIFF, "tiff" },
                                  { pmBlackAndWhite, ifPDF, "pdf" }, { pmGrayscale, ifJPG, "jpeg" } };
    for (const TFormatCase& row : cases) {
        SCOPED_TRACE(std::to_string(row.Mode) + "/" + std::to_string(row.Format));
        // Built inside the loop, so each row's device is destroyed before the next row opens one.
        TRecordedScan scan(*Watcher,
                           Request({ { "pixel_mode", row.Mode }, { "output_image_format", row.Format } }));
        scan.Device->Acquire();
        scan.WaitForEnd();
        EXPECT_EQ(scan.Events, (std::vector<std::string> { std::string("page:") + row.Kind, "done" }));
    }
}

TEST_F(ScannersWatcherTest, FeederScansUntilEmptyOrTheCount)
{
    {
        // A count of 0 sets no limit: the scan goes on until the feeder is empty, and running out
        // of paper then ends in "done" without an error.
        TRecordedScan all(*Watcher, Request({ { "enable_feeder", true }, { "feeder_count", 0 } }));
        all.Device->Acquire();
        all.WaitForEnd();
        EXPECT_EQ(all.Events, Repeat("page:jpeg", 10, { "done" })); // the test feeder holds 10 pages
    }
    {
        TRecordedScan three(*Watcher, Request({ { "enable_feeder", true }, { "feeder_count", 3 } }));
        three.Device->Acquire();
        three.WaitForEnd();
        EXPECT_EQ(three.Events, Repeat("page:jpeg", 3, { "done" }));
    }
    {
        // 65537 keeps its low 16 bits: one page.
        TRecordedScan wrapped(*Watcher, Request({ { "enable_feeder", true }, { "feeder_count", 65537 } }));
        wrapped.Device->Acquire();
        wrapped.WaitForEnd();
        // Taken whole, the count would exceed the ten pages in the feeder and all ten would come;
        // 65537 - 65536 leaves 1.
        EXPECT_EQ(wrapped.Events, Repeat("page:jpeg", 1, { "done" }));
    }
}

TEST_F(ScannersWatcherTest, CancelEndsTheScanWithTheCancelledErrors)
{
    SlowReads(*Watcher);
    TRecordedScan scan(*Watcher, Request({ { "resolution", 100 } }));
    scan.Device->Acquire();
    // Cancelled right after the start, with slow reads, so no page is finished and none is
    // recorded.
    scan.Device->Cancel();
    scan.WaitForEnd();
    // The same error is reported twice before the abort. "done" does not appear, so here it is the
    // abort that ends the wait.
    EXPECT_EQ(
        scan.Events,
        (std::vector<std::string> { "error:Scan job cancelled.", "error:Scan job cancelled.", "aborted" }));
}

TEST_F(ScannersWatcherTest, UnknownAndCaseDifferingNamesAreNotValid)
{
    // Names must match exactly: neither another case nor a trailing space is forgiven.
    for (const char* name : { "nope", "TEST:0", "test:0 " }) {
        SCOPED_TRACE(name);
        try {
            TScannerDevice device(TClientScanJobParser(Request({ { "scanner_name", name } })), *Watcher);
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            // The constructor itself refuses, before any Acquire, and quotes the name as it was
            // given, including the trailing space.
            EXPECT_EQ(e.what(), "The specified scanner name `" + std::string(name) + "` is not valid.");
        }
    }
}

TEST_F(ScannersWatcherTest, OneScanAtATimeAndListingNeverDisturbsIt)
{
    // Listed before the scan starts, to have the answer that listing must repeat while it runs.
    const std::vector<std::string> listed = Watcher->GetScannerNames();
    SlowReads(*Watcher);
    TRecordedScan first(*Watcher, Request({ { "resolution", 30 } }));
    first.Device->Acquire();

    // A second scan is refused while the first runs, before it opens its device; the running
    // device cannot be started twice either.
    for (const char* name : { "test:0", "test:1" }) {
        // Refused on construction, with the same text for the busy device and for the idle one.
        try {
            TRecordedScan second(*Watcher, Request({ { "scanner_name", name } }));
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Another scan is running; only one scan can run at a time.");
        }
    }
    try {
        first.Device->Acquire();
        ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
        // Only the start of the message is compared; the reason after it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Could not start scan job. ", 0), 0u) << e.what();
    }

    // Listing answers the last list at once instead of restarting SANE under the scan.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Watcher->GetScannerNames(), listed);
    // An upper bound on the time, to tell an answer from memory from a restart of SANE.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));

    first.WaitForEnd();
    // The refused scans, the second Acquire and the listing have left no trace among the first
    // scan's events.
    EXPECT_EQ(first.Events, (std::vector<std::string> { "page:jpeg", "done" }));

    // Once the first scan has ended, the next one may run.
    first.Device.reset();
    TRecordedScan next(*Watcher, Request({ { "resolution", 10 } }));
    NormalReads(*Watcher);
    next.Device->Acquire();
    next.WaitForEnd();
    EXPECT_EQ(next.Events.back(), "done");
}

TEST_F(ScannersWatcherTest, ListingLeavesAnOpenScannerOpen)
{
    const std::vector<std::string> listed = Watcher->GetScannerNames();
    // The device is open but not yet scanning: that alone must keep the listing from restarting
    // SANE.
    TRecordedScan scan(*Watcher, Request({ { "resolution", 10 } }));
    // Restarting SANE now would close the scanner under the device.
    EXPECT_EQ(Watcher->GetScannerNames(), listed);
    // The scan after the listing shows that the scanner opened before it still works.
    scan.Device->Acquire();
    scan.WaitForEnd();
    EXPECT_EQ(scan.Events, (std::vector<std::string> { "page:jpeg", "done" }));
}

TEST_F(ScannersWatcherTest, ADeviceDestroyedMidScanGetsNoEventsAndFreesTheSession)
{
    SlowReads(*Watcher);
    // On the heap, so that it can be destroyed in the middle of the scan.
    auto scan = std::make_unique<TRecordedScan>(*Watcher, Request({ { "resolution", 100 } }));
    scan->Device->Acquire();
    scan.reset(); // cancels and waits for the worker
    // Gives events queued before the destruction their turn. One that still reached a callback
    // would write into the destroyed recording.
    MainThread::PumpWhile([deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200)] {
        return std::chrono::steady_clock::now() < deadline;
    });
    NormalReads(*Watcher);
    TRecordedScan next(*Watcher, Request({ { "resolution", 10 } }));
    next.Device->Acquire();
    next.WaitForEnd();
    // A complete scan on the same device shows that both the session and the scanner were
    // released.
    EXPECT_EQ(next.Events, (std::vector<std::string> { "page:jpeg", "done" }));
}

} // namespace
} // namespace lark::test
