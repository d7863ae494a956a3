// Files on the web (content type 4) fetched from the loopback servers of
// tests/fixtures/http_servers.py while the GUI thread goes on serving.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/Stream.h"
#include "jobs/InkwellJobParser.h"
#include "jobs/JobMessageBuilder.h"
#include "platform/CorHTTP.h"
#include "platform/HttpTestServers.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "printers/RecordingPrinter.h"

namespace lark {
namespace {

using test::JobMessage;
using test::MakeZip;

// A path that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes as stored, which the comparison with a body of arbitrary byte values needs.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class InkwellJobDownloadTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so no test goes on to
    // build addresses from a port of 0.
    void SetUp() override { ASSERT_NE(test::HttpServers().Plain, 0); }

    // Prepares "web.pdf" of a job whose entry of that name holds reference; returns the file's
    // bytes afterwards, or the refusal text in error.
    std::string Prepare(const std::string& reference, std::string* error = nullptr)
    {
        // Declared before the parser, so it is destroyed after the parser that was built on it.
        TMemoryStream message(JobMessage(
            "",
            MakeZip({ { "metadata.json", R"([{"file_name":"web.pdf","copies":1,"file_content_type":4}])" },
                      { "web.pdf", reference } })));
        // Built outside the try block: a job refused at this stage ends the test with an exception
        // and cannot pass for a refused download.
        TInkwellJobParser parser(message, FPrinter);
        std::string folder;
        std::string result;
        try {
            // The content type is taken from the parsed metadata, so a wrong reading of
            // "file_content_type" shows up here as well.
            parser.PrepareFile(folder, "web.pdf", parser.Files().at(0)->FileContentType);
            result = ReadFile(folder + "web.pdf");
        } catch (const std::exception& e) {
            // Without an error pointer the caller expects success, so an exception fails the test
            // and the result stays empty.
            if (error)
                *error = e.what();
            else
                ADD_FAILURE() << e.what();
        }
        // Reached after success and after a caught refusal alike, so neither leaves the job's
        // folder behind.
        RemoveJobFolder(parser.TempFolder());
        return result;
    }

    std::string Refusal(const std::string& reference)
    {
        std::string error;
        Prepare(reference, &error);
        EXPECT_FALSE(error.empty()) << reference << " was downloaded";
        return error;
    }

    test::TRecordingPrinter FPrinter;
};

// The address goes into the JSON text unescaped, so it must hold no quote or backslash.
std::string Reference(const std::string& url)
{
    return R"({"url":")" + url + R"("})";
}

TEST_F(InkwellJobDownloadTest, BodyOfA200ReplacesTheReference)
{
    std::string expected;
    // Byte i is i % 251: byte 250 is 250 and byte 251 is 0 again. As 251 shares no factor with a
    // power of two, a lost or repeated block of such a size would shift the pattern and be
    // noticed.
    for (int i = 0; i < 100000; ++i)
        expected += char(i % 251);
    // Work queued for the GUI thread runs while the download is under way.
    bool served = false;
    // The lambda holds a reference to a local variable, so it has to run before the test returns.
    MainThread::Post([&] { served = true; });
    EXPECT_EQ(Prepare(Reference(test::HttpServers().PlainURL("/body/100000"))), expected);
    EXPECT_TRUE(served);

    // Over TLS, and after a redirect on the same origin.
    const auto& servers = test::HttpServers();
    // These settings reach beyond this test, so they are copied, changed in one field only and put
    // back at the end.
    const THTTPServices saved = GetHTTPServices();
    THTTPServices services = saved;
    services.TrustedCAFile = servers.CAFile;
    SetHTTPServices(services);
    EXPECT_EQ(Prepare(Reference("https://127.0.0.1:" + std::to_string(servers.Tls) + "/body/300")),
              expected.substr(0, 300));
    EXPECT_EQ(Prepare(Reference(servers.PlainURL("/redirect?to=" + servers.PlainURL("/body/20")))),
              expected.substr(0, 20));
    // The expectations above are not fatal, so the settings are restored even when one of them
    // fails.
    SetHTTPServices(saved);
}

TEST_F(InkwellJobDownloadTest, ReferencesThatFetchNothingAreLeftAsExtracted)
{
    // In turn: an empty entry, an empty address, no address and one that is not a string. No error
    // pointer is passed, so a thrown refusal would fail the test too.
    for (const std::string& reference :
         { std::string(), std::string(R"({"url":""})"), std::string("{}"), std::string(R"({"url":5})") })
        EXPECT_EQ(Prepare(reference), reference);
}

TEST_F(InkwellJobDownloadTest, FailedOrForeignDownloadsFailTheFile)
{
    const std::string failed = "Invalid InkwellJob: The download of \"web.pdf\" failed: ";
    EXPECT_EQ(Refusal(Reference(test::HttpServers().PlainURL("/status/404"))), failed + "HTTP status 404");
    EXPECT_EQ(Refusal(Reference(test::HttpServers().PlainURL("/status/500"))), failed + "HTTP status 500");
    EXPECT_EQ(Refusal(Reference("http://127.0.0.1:1/closed")), failed + "no response");
    // A redirect cannot lead the client to a local file.
    const std::string redirected
        = Refusal(Reference(test::HttpServers().PlainURL("/redirect?to=file:///etc/hostname")));
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(redirected.rfind(failed, 0), 0u) << redirected;
    const std::string foreign
        = "Invalid InkwellJob: The file \"web.pdf\" can be downloaded over http or https only";
    // The list also holds names without a scheme and a "file:" form with a single slash.
    for (const char* url : { "file:///etc/hostname", "file:/etc/hostname", "ftp://127.0.0.1/x",
                             "/etc/hostname", "127.0.0.1/x", "gopher://127.0.0.1:1/" })
        EXPECT_EQ(Refusal(Reference(url)), foreign) << url;
    EXPECT_EQ(Refusal("[1]"), "Invalid InkwellJob: The web file reference \"web.pdf\" is not a JSON object");
    EXPECT_EQ(Refusal("\"http://127.0.0.1/\""),
              "Invalid InkwellJob: The web file reference \"web.pdf\" is not a JSON object");
    // Text that does not parse is reported in the JSON library's own words, without the job prefix
    // that the two well-formed values above receive.
    EXPECT_EQ(Refusal("{\"url\":").rfind("[json.exception.parse_error", 0), 0u);
}

} // namespace
} // namespace lark
