// A raw job on the private CUPS server's raw queue LarkRaw, whose device sends the bytes to a
// capturing listener (one file per connection under <state>/capture).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "jobs/FileRAW.h"
#include "printers/OSPrinters.h"
#include "support/PrivateCups.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

TEST(FileRAWOnCups, ThreeCopiesReachTheRawQueueByteForByteUnderCupssOwnJobId)
{
    const fs::path folder = fs::path(::testing::TempDir()) / ("pfg-raw-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const char head[] = "\x1b%-12345X@PJL ENTER LANGUAGE=PCL\r\n\0\xff";
    // The length is passed because the header contains a zero byte, where a plain C string would
    // end. Subtracting 1 drops only the terminator.
    std::string data(head, sizeof head - 1);
    // A period of 251 bytes does not fit into power-of-two block sizes, so a lost or repeated
    // block shifts the pattern and shows up in the comparison.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>(i % 251);
    TJobFileRAW info;
    info.Folder = folder.string() + "/";
    info.FileName = "raw00112233445566778899aabbccddeeff";
    info.DocName = "Larkspur raw job";
    info.Copies = 3;
    std::ofstream(folder / info.FileName, std::ios::binary) << data;
    std::vector<std::uint32_t> ids;
    info.OnJobSpooled = [&](std::uint32_t id) { ids.push_back(id); };

    const auto before = Captures();
    TWinPrinter printer;
    printer.SetPrinter("LarkRaw");
    printer.Title = info.DocName;
    printer.SetCopies(info.Copies);
    auto file = info.CreateFile(printer);
    PrintFile(*file);
    file.reset();
    // The source file is deleted before the job's final state is awaited, so the job must not need
    // it once PrintFile has returned.
    fs::remove_all(folder);

    ASSERT_EQ(ids.size(), 1u);
    const std::uint32_t id = ids[0];
    ASSERT_GT(id, 0u);
    EXPECT_EQ(FinalJobState(id), "completed");
    auto attrs = JobAttributes(id);
    EXPECT_EQ(attrs["job-id"], std::to_string(id));
    EXPECT_EQ(attrs["job-name"], "Larkspur raw job");
    EXPECT_EQ(attrs["document-format"], "application/vnd.cups-raw");
    // The three copies are already inside the data. A server-side count of 3 on top of that would
    // ask for nine.
    EXPECT_TRUE(attrs["copies"].empty() || attrs["copies"] == "1") << attrs["copies"];

    const std::set<fs::path> added = CapturesSince(before);
    ASSERT_EQ(added.size(), 1u);
    std::ifstream in(*added.begin(), std::ios::binary);
    const std::string captured((std::istreambuf_iterator<char>(in)), {});
    // Compared inside EXPECT_TRUE so that a mismatch reports the size instead of dumping over
    // 600,000 binary bytes.
    EXPECT_TRUE(captured == data + data + data) << captured.size() << " bytes captured";
}

} // namespace
} // namespace lark
