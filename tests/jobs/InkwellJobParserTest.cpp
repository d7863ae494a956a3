/*
 * Feeds hand-built job messages to TInkwellJobParser and checks what it accepts, writes and
 * refuses. A message is a four-byte data length, the data (an optional copies or tags header, then
 * a raw payload or a ZIP archive) and a JSON descriptor with the type. The constructor does the
 * parsing and creates the job's folder; PrepareFile later writes one file into it. Parse wraps an
 * accepted job so that its folder is removed at the end of the test, while Refusal returns the
 * error text and checks that the private temporary folder is unchanged.
 */
#include "jobs/InkwellJobParser.h"

#include <fstream>
#include <iterator>
#include <set>

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/SafePath.h"
#include "common/Stream.h"
#include "jobs/FileRAW.h"
#include "jobs/JobMessageBuilder.h"
#include "platform/JobFolder.h"
#include "printers/RecordingPrinter.h"

namespace lark {
namespace {

using test::Bytes;
using test::JobMessage;
using test::MakeZip;
using test::TBytes;
using test::TZipEntry;

// A folder that cannot be opened gives an empty set. Otherwise "." and ".." are included, which
// does no harm when two listings are compared.
std::set<std::string> PrivateFolderListing()
{
    std::set<std::string> names;
    const std::string folder = GetPrivateTempFolder();
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// A missing file reads as an empty string, so a test that expects empty output cannot tell the two
// apart by this alone.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Uses lstat, which does not follow links, so a symbolic link counts as existing even if its
// target does not.
bool Exists(const std::string& path)
{
    // The keyword struct is needed because stat is also the name of a function; the empty braces
    // zero the fields.
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

// Starts the errors found in the archive itself. Bad names in the metadata are refused without it,
// so the expected text also tells which check fired.
const std::string kCorrupt = "Invalid InkwellJob: The PrintFileGroup is corrupt: ";

class InkwellJobParserTest : public ::testing::Test
{
protected:
    // A parsed job; the test removes its folder afterwards, as the job handler does.
    struct TJob
    {
        // Must stay ahead of Parser: members are destroyed in reverse order, so the stream
        // outlives the parser built on it.
        TMemoryStream Message;
        std::unique_ptr<TInkwellJobParser> Parser;
        ~TJob()
        {
            // Parser is still null if its construction threw, and then there is no folder name to
            // ask for.
            if (Parser)
                RemoveJobFolder(Parser->TempFolder());
        }
    };

    // The job lives on the heap because the parser is built on its Message member, whose address
    // must not change when the job is handed to the test.
    std::unique_ptr<TJob> Parse(const TBytes& message)
    {
        auto job = std::make_unique<TJob>();
        job->Message.WriteBuffer(message.data(), message.size());
        job->Parser = std::make_unique<TInkwellJobParser>(job->Message, FPrinter);
        return job;
    }

    // The text the message is refused with; the private temporary folder must be as it was.
    std::string Refusal(const TBytes& message)
    {
        const auto before = PrivateFolderListing();
        TMemoryStream stream(message);
        std::unique_ptr<TInkwellJobParser> parser;
        try {
            parser = std::make_unique<TInkwellJobParser>(stream, FPrinter);
        } catch (const std::exception& e) {
            EXPECT_EQ(PrivateFolderListing(), before) << "a refused job left files behind: " << e.what();
            return e.what();
        }
        ADD_FAILURE() << "the message was accepted";
        // Reached only when the message was wrongly accepted; the folder is removed so that later
        // listings are not disturbed.
        RemoveJobFolder(parser->TempFolder());
        return {};
    }

    // The raw file the job writes, with its settings.
    std::string RawOutput(TInkwellJobParser& parser)
    {
        std::string folder;
        parser.PrepareFile(folder, "", 0);
        // The folder handed out by PrepareFile ends in a slash, TempFolder does not; callers
        // append file names directly to the former.
        EXPECT_EQ(folder, parser.TempFolder() + "/");
        return ReadFile(folder + parser.Files().at(0)->FileName);
    }

    test::TRecordingPrinter FPrinter;
};

// The header decides copies, document name and where the payload starts; the payload is "DATA".
TEST_F(InkwellJobParserTest, HeaderTable)
{
    // The digits of a copies header end at the first other byte, which is dropped: "PCC=3a" gives
    // 3 and the payload starts after the "a". In a tags header a value of the wrong kind falls
    // back to the default, so "2" and 2.5 both give 1 copy, while 3.0 counts as the whole number
    // 3.
    const struct
    {
        std::string Header;
        std::int32_t Copies;
        std::string DocName;
        std::string Output; // what the raw file holds
    } accepted[] = {
        { "", 1, "", "DATA" },
        { "PCC=12|", 12, "", "DATA" },
        { "PCC=1234|", 1234, "", "DATA" },
        { "PCC=3a", 3, "", "DATA" },
        { "PCC=0007|", 7, "", "DATA" },
        { "PCC=9999|", 9999, "", "DATA" },
        // Below 1 is kept: the document then holds no data.
        { "PCC=0|", 0, "", "DATA" },
        { R"(PCTAGS={"copies":2,"doc_name":"Label"}|)", 2, "Label", "DATA" },
        { "PCTAGS=|", 1, "", "DATA" },
        { R"(PCTAGS={}|)", 1, "", "DATA" },
        { R"(PCTAGS={"copies":"2","doc_name":5}|)", 1, "", "DATA" },
        { R"(PCTAGS={"copies":2.5}|)", 1, "", "DATA" },
        { R"(PCTAGS={"copies":3.0,"doc_name":"x"}|)", 3, "x", "DATA" },
        { R"(PCTAGS={"copies":-4}|)", -4, "", "DATA" },
        // Neither header: the bytes are payload.
        { "PCC", 1, "", "PCCDATA" },
        { "PCTAGS", 1, "", "PCTAGSDATA" },
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.Header);
        auto job = Parse(JobMessage(c.Header, Bytes("DATA")));
        // Fatal, as is the next check, because the rows below use the first file of the list.
        ASSERT_EQ(job->Parser->FileType(), ftRaw);
        ASSERT_EQ(job->Parser->Files().size(), 1u);
        const auto& file = *job->Parser->Files()[0];
        EXPECT_NE(dynamic_cast<const TJobFileRAW*>(&file), nullptr);
        EXPECT_EQ(file.Copies, c.Copies);
        EXPECT_EQ(file.DocName, c.DocName);
        EXPECT_EQ(file.Folder, job->Parser->TempFolder() + "/");
        // Only the beginning is compared, since the rest of a raw file's name differs from job to
        // job.
        EXPECT_EQ(file.FileName.rfind("raw", 0), 0u) << file.FileName;
        EXPECT_EQ(RawOutput(*job->Parser), c.Output);
    }

    // 2147483648 is 2^31, one more than a signed 32-bit number holds, so it is no integer at all;
    // 2147483647 still fits and is stopped by the cap of 9999. Sixty digits are quoted as forty
    // and an ellipsis. In the last row the data length is 5 for "PCC=7", but the header takes 6
    // bytes with its end mark.
    const struct
    {
        TBytes Message;
        std::string Text;
    } refused[] = {
        { JobMessage("PCC=|", Bytes("DATA")), "\"\" is an invalid integer" },
        { JobMessage("PCC=99999999999|", Bytes("DATA")), "\"99999999999\" is an invalid integer" },
        { JobMessage("PCC=2147483648|", Bytes("DATA")), "\"2147483648\" is an invalid integer" },
        { JobMessage("PCC=" + std::string(60, '1') + "|", Bytes("DATA")),
          "\"" + std::string(40, '1') + "...\" is an invalid integer" },
        { JobMessage("PCC=10000|", Bytes("DATA")), "Invalid InkwellJob: copies must not exceed 9999" },
        { JobMessage("PCC=2147483647|", Bytes("DATA")), "Invalid InkwellJob: copies must not exceed 9999" },
        { JobMessage(R"(PCTAGS={"copies":10000}|)", Bytes("DATA")),
          "Invalid InkwellJob: copies must not exceed 9999" },
        { JobMessage(R"(PCTAGS={"copies":1e12}|)", Bytes("DATA")),
          "Invalid InkwellJob: copies must not exceed 9999" },
        { JobMessage("PCTAGS=[1]|", Bytes("DATA")),
          "Invalid InkwellJob: The tags header is not a JSON object" },
        { JobMessage("PCTAGS=\"text\"|", Bytes("DATA")),
          "Invalid InkwellJob: The tags header is not a JSON object" },
        // Digits or tags that run to the end of the message.
        { JobMessage("PCC=12", {}, ""), "Invalid InkwellJob: The copies header has no end" },
        { JobMessage("PCTAGS={}", {}, R"({"type":0})"), "Invalid InkwellJob: The tags header has no end" },
        // The copies header ends with "{", the first byte of the descriptor: longer than L.
        { JobMessage("PCC=7", {}, R"({"type":0})"),
          "Invalid InkwellJob: The header runs past the data length" },
    };
    for (const auto& c : refused)
        EXPECT_EQ(Refusal(c.Message), c.Text);

    const std::string invalidTags = Refusal(JobMessage("PCTAGS={\"copies\":|", Bytes("DATA")));
    // The position and detail in this text come from the JSON library, so only the words "parse
    // error" are looked for.
    EXPECT_NE(invalidTags.find("parse error"), std::string::npos) << invalidTags;
    const std::string longTags
        = Refusal(JobMessage("PCTAGS=\"" + std::string(70000, 'x') + "\"|", Bytes("DATA")));
    // The tags are a JSON string here, which would be refused as not being an object; getting this
    // text instead shows that the length is checked first.
    EXPECT_EQ(longTags, "Invalid InkwellJob: The tags header is too long");
}

TEST_F(InkwellJobParserTest, LengthAndDescriptorCases)
{
    const std::string indexes = "Invalid InkwellJob: The data indexes are not consistent";
    const std::string noType = "InkwellJob parsing error: Invalid printer type";
    // An empty message and one of two bytes are both too short for the four-byte length field.
    EXPECT_EQ(Refusal({}), indexes);
    EXPECT_EQ(Refusal({ 0x01, 0x00 }), indexes);
    // Adding the 4 bytes of the length field in 32 bits would wrap: 0xFFFFFFFF becomes 3 and
    // 0xFFFFFFFC becomes 0, both of which look like positions inside the message.
    EXPECT_EQ(Refusal(JobMessage("", Bytes("DATA"), R"({"type":0})", 0xFFFFFFFF)), indexes);
    EXPECT_EQ(Refusal(JobMessage("", Bytes("DATA"), R"({"type":0})", 0xFFFFFFFC)), indexes);
    // The message has 4 + 4 + 10 = 18 bytes, and 4 + 15 = 19 is just one past its end.
    EXPECT_EQ(Refusal(JobMessage("", Bytes("DATA"), R"({"type":0})", 15)), indexes);
    // 4 + L is the message's size: no descriptor, so no type.
    EXPECT_EQ(Refusal(JobMessage("", Bytes("DATA"), "")), noType);
    // Well-formed JSON without a usable type: an array, a type given as a string and a number that
    // is no known type.
    EXPECT_EQ(Refusal(JobMessage("", Bytes("DATA"), "[1]")), noType);
    EXPECT_EQ(Refusal(JobMessage("", Bytes("DATA"), R"({"type":"0"})")), noType);
    EXPECT_EQ(Refusal(JobMessage("", Bytes("DATA"), R"({"type":7})")), noType);
    // An unclosed object, a byte that is not UTF-8 and a lone space fail as JSON, unlike the empty
    // descriptor above, which counts as having no type.
    for (const char* descriptor : { "{", "{\"type\":0,\"name\":\"\xff\"}", " " }) {
        const std::string text = Refusal(JobMessage("", Bytes("DATA"), descriptor));
        EXPECT_EQ(text.rfind("Invalid InkwellJob: JSON data is invalid: ", 0), 0u) << text;
    }
    // The data length covers part of what would be the descriptor: the rest is the descriptor.
    auto job = Parse(JobMessage("", Bytes("DATA "), R"({"type":0})", 4));
    // A length of 4 leaves the fifth payload byte, a space, to the descriptor, where JSON allows
    // leading white space.
    EXPECT_EQ(RawOutput(*job->Parser), "DATA");
    // Nothing but the descriptor: an empty raw file.
    auto empty = Parse(JobMessage("", {}, R"({"type":1})"));
    EXPECT_EQ(RawOutput(*empty->Parser), "");
}

TEST_F(InkwellJobParserTest, RawPayloadIsStreamedIntoAPrivateFolder)
{
    // One byte more than 3 MiB, so copying in blocks of a power of two ends with a partial block.
    TBytes payload(3 * 1024 * 1024 + 1);
    // i * 7 alone would repeat after 256 bytes; i / 251 shifts it, so byte 0 is 0 and byte 256 is
    // 1. Blocks that were swapped or written twice would therefore differ.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = std::uint8_t(i * 7 + i / 251);
    auto job = Parse(JobMessage("PCC=2|", payload));
    const std::string folder = job->Parser->TempFolder();
    EXPECT_EQ(folder.rfind(GetPrivateTempFolder() + "/pfg", 0), 0u) << folder;
    struct stat info
    {
    };
    // As lstat does not follow links, the check below proves a real directory and not a link to
    // one.
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner may enter the folder, and the raw file below is readable and writable by the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string output = RawOutput(*job->Parser);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of three megabytes on
    // a mismatch.
    EXPECT_TRUE(output == std::string(payload.begin(), payload.end()));
    ASSERT_EQ(::lstat((folder + "/" + job->Parser->Files()[0]->FileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second preparation writes the file afresh, also after the folder went away.
    RemoveJobFolder(folder);
    // The full size the second time shows that the first preparation did not use up the message's
    // payload.
    EXPECT_EQ(RawOutput(*job->Parser).size(), payload.size());

    // Two jobs never share a folder or a raw file name.
    auto other = Parse(JobMessage("", payload));
    EXPECT_NE(other->Parser->TempFolder(), folder);
    EXPECT_NE(other->Parser->Files()[0]->FileName, job->Parser->Files()[0]->FileName);
}

// Sets the uncompressed size that the local header and the directory record for the entry name;
// returns how many records were changed.
int PatchRecordedSize(TBytes& zip, const std::string& name, std::uint32_t size)
{
    int patched = 0;
    // 46 is the fixed part of a directory record and 30 that of a local header. The bound keeps
    // the field reads inside the data and misses no local header, since the directory follows them
    // all.
    for (std::size_t i = 0; i + 46 <= zip.size(); ++i) {
        const bool local = std::equal(zip.begin() + i, zip.begin() + i + 4, "PK\x03\x04");
        const bool central = std::equal(zip.begin() + i, zip.begin() + i + 4, "PK\x01\x02");
        if (!local && !central)
            continue;
        // The name length is a two-byte field of which the low byte alone is read, so the
        // archive's names must be shorter than 256 bytes.
        const std::size_t nameLength = zip[i + (local ? 26 : 28)];
        const std::size_t nameAt = i + (local ? 30 : 46);
        // The length test comes first, so the name is never copied from beyond the end of the
        // archive.
        if (nameAt + nameLength > zip.size()
            || std::string(zip.begin() + nameAt, zip.begin() + nameAt + nameLength) != name)
            continue;
        const std::size_t sizeAt = i + (local ? 22 : 24);
        // ZIP numbers are stored lowest byte first: 100 is written as 64 00 00 00 and 0x80000000
        // as 00 00 00 80 in hexadecimal.
        for (int b = 0; b < 4; ++b)
            zip[sizeAt + b] = std::uint8_t(size >> (8 * b));
        ++patched;
    }
    // An entry normally has one local header and one directory record, so callers expect 2.
    return patched;
}

// The archive for the successful cases: two files that the metadata names, one of them in a
// subfolder, and "c.bin", which it does not name. The content of "a.bin" begins with a NUL, so its
// length of 7 is given explicitly; otherwise the string would end up empty.
TBytes GoodZip()
{
    return MakeZip({
        { "metadata.json",
          R"([{"file_name":"a.bin","copies":2,"doc_name":"A"},)"
          R"({"file_name":"sub/b.txt","copies":1,"file_type":6}])" },
        { "a.bin", std::string("\x00\x01\x02 raw", 7) },
        { "sub/", "" },
        { "sub/b.txt", "text of b" },
        { "c.bin", "never asked for" },
    });
}

TEST_F(InkwellJobParserTest, ZipJobExtractsExactNamesOnly)
{
    // The header stands in front of the archive, so the parser must step over it before it can
    // recognise and open the ZIP data.
    auto job = Parse(JobMessage("PCC=5|", GoodZip()));
    auto& parser = *job->Parser;
    ASSERT_EQ(parser.FileType(), ftZIP);
    ASSERT_EQ(parser.Files().size(), 2u);
    // The metadata's copies and names, not the header's.
    EXPECT_EQ(parser.Files()[0]->FileName, "a.bin");
    EXPECT_EQ(parser.Files()[0]->Copies, 2);
    EXPECT_EQ(parser.Files()[0]->DocName, "A");
    EXPECT_EQ(parser.Files()[1]->FileName, "sub/b.txt");
    EXPECT_EQ(parser.Files()[1]->Folder, parser.TempFolder() + "/");
    const std::string base = parser.TempFolder() + "/";
    // The metadata stays; nothing else is written before it is asked for.
    EXPECT_TRUE(Exists(base + "metadata.json"));
    // Entries are extracted on request, so parsing alone must not create this file although the
    // metadata names it.
    EXPECT_FALSE(Exists(base + "a.bin"));

    std::string folder;
    // The file lies in a subfolder of the job's folder, but the folder returned is still the base;
    // the subfolder stays part of the name.
    parser.PrepareFile(folder, "sub/b.txt", 0);
    EXPECT_EQ(folder, base);
    EXPECT_EQ(ReadFile(base + "sub/b.txt"), "text of b");
    EXPECT_FALSE(Exists(base + "a.bin"));
    EXPECT_FALSE(Exists(base + "c.bin"));
    parser.PrepareFile(folder, "a.bin", 0);
    EXPECT_EQ(ReadFile(base + "a.bin"), std::string("\x00\x01\x02 raw", 7));

    // No masks: a wildcard is a name like any other, and a missing name is an error.
    for (const char* name : { "*", "?.bin", "missing.pdf", "A.BIN" }) {
        // As a pattern "?.bin" would match both "a.bin" and "c.bin", and "A.BIN" differs from an
        // entry in case only; all must be refused as absent.
        try {
            parser.PrepareFile(folder, name, 0);
            ADD_FAILURE() << name << " was prepared";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid InkwellJob: The PrintFileGroup holds no file \"") + name + "\"");
        }
    }
    EXPECT_FALSE(Exists(base + "c.bin"));
    // A name from outside is held to the folder here too.
    EXPECT_THROW(parser.PrepareFile(folder, "../c.bin", 0), EUnsafePath);
}

TEST_F(InkwellJobParserTest, ZipCases)
{
    // Names a plain file, so in the rows that use it the refusal has to come from the archive.
    const std::string meta = R"([{"file_name":"a.bin","copies":1}])";
    // The corrupt payload starts with the signature of a local ZIP header, which gets it treated
    // as an archive and not as raw data. The bomb is 20 MiB of zeros, which compress far beyond
    // the limit of 100 to 1. Any ".." is refused, also behind a backslash or deeper in the name.
    const struct
    {
        const char* What;
        TBytes Payload;
        std::string Text;
        // Text is only the beginning: the rest is the library's message.
        bool Prefix = false;
    } cases[] = {
        { "corrupt", Bytes(std::string("PK\x03\x04", 4) + "not an archive at all"), kCorrupt, true },
        { "metadata only in a subfolder", MakeZip({ { "sub/metadata.json", meta }, { "a.bin", "x" } }),
          "Invalid InkwellJob: Invalid ZIP file" },
        { "no metadata", MakeZip({ { "a.bin", "x" } }), "Invalid InkwellJob: Invalid ZIP file" },
        { "parent entry", MakeZip({ { "metadata.json", meta }, { "a.bin", "x" }, { "../evil", "x" } }),
          kCorrupt + "Unsafe file name \"../evil\": \"..\" is not allowed" },
        { "deep parent entry", MakeZip({ { "metadata.json", meta }, { "a/../../x", "x" } }),
          kCorrupt + "Unsafe file name \"a/../../x\": \"..\" is not allowed" },
        { "backslash parent entry", MakeZip({ { "metadata.json", meta }, { "..\\x", "x" } }),
          kCorrupt + "Unsafe file name \"..\\x\": \"..\" is not allowed" },
        { "absolute entry", MakeZip({ { "metadata.json", meta }, { "/tmp/abs", "x" } }),
          kCorrupt + "Unsafe file name \"/tmp/abs\": absolute names are not allowed" },
        { "symlink entry", MakeZip({ { "metadata.json", meta }, { "a.bin", "/etc/passwd", true } }),
          kCorrupt + "the entry \"a.bin\" is a symbolic link" },
        { "bomb", MakeZip({ { "metadata.json", meta }, { "a.bin", std::string(20 << 20, '\0') } }),
          kCorrupt + "the entry \"a.bin\" expands more than 100 times" },
        { "metadata names a parent", MakeZip({ { "metadata.json", R"([{"file_name":"../x","copies":1}])" } }),
          "Unsafe file name \"../x\": \"..\" is not allowed" },
        { "metadata names an absolute path",
          MakeZip({ { "metadata.json", R"([{"file_name":"/etc/hostname","copies":1}])" } }),
          "Unsafe file name \"/etc/hostname\": absolute names are not allowed" },
        { "metadata name with NUL",
          MakeZip({ { "metadata.json", R"([{"file_name":"a\u0000b","copies":1}])" } }),
          "Invalid InkwellJob: A file name holds a NUL character" },
        { "metadata copies past the cap",
          MakeZip({ { "metadata.json", R"([{"file_name":"a.bin","copies":10000}])" } }),
          "Invalid InkwellJob: copies must not exceed 9999" },
        { "metadata not JSON", MakeZip({ { "metadata.json", "[{" } }), "[json.exception.parse_error", true },
        { "metadata file missing its name", MakeZip({ { "metadata.json", R"([{"copies":1}])" } }),
          "FileInfo invalid. Must have file_name property" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Besides returning the text, Refusal checks in each row that no folder is left behind.
        const std::string text = Refusal(JobMessage("", c.Payload));
        if (c.Prefix)
            EXPECT_EQ(text.rfind(c.Text, 0), 0u) << text;
        else
            EXPECT_EQ(text, c.Text);
    }
}

TEST_F(InkwellJobParserTest, ArchiveCapsOnEntriesAndExpandedSize)
{
    // The metadata is an entry too: with the 10000 files added below the archive holds 10001.
    std::vector<TZipEntry> many = { { "metadata.json", "[]" } };
    for (int i = 0; i < 10000; ++i)
        many.push_back({ "f" + std::to_string(i), "" });
    EXPECT_EQ(Refusal(JobMessage("", MakeZip(many))), kCorrupt + "it holds 10001 entries, more than 10000");
    // One entry fewer gives exactly 10000, which is still accepted, so the limit is inclusive.
    many.pop_back();
    auto job = Parse(JobMessage("", MakeZip(many)));
    EXPECT_TRUE(job->Parser->Files().empty());

    // A directory that claims more than the cap: only the cap can refuse it.
    TBytes lying = MakeZip({ { "metadata.json", "[]" }, { "big", "0123456789" } });
    // The local header and the directory record both have to change so that they agree on the
    // false size of 2147483648 bytes, twice the cap.
    ASSERT_EQ(PatchRecordedSize(lying, "big", 0x80000000u), 2);
    // The metadata lists no files at all, so the sizes of entries that nobody asks for count
    // towards the cap as well.
    EXPECT_EQ(Refusal(JobMessage("", lying)), kCorrupt + "it expands to more than 1073741824 bytes");
}

// An entry that expands past the size its directory records is cut off, and its file removed.
TEST_F(InkwellJobParserTest, EntryLargerThanRecordedFailsItsFile)
{
    std::string data;
    // The numbers 0 to 4999 written one after another make 10 + 180 + 2700 + 16000 = 18890 bytes,
    // far more than the 100 recorded below.
    for (int i = 0; i < 5000; ++i)
        data += std::to_string(i);
    TBytes zip = MakeZip({ { "metadata.json", R"([{"file_name":"big","copies":1}])" }, { "big", data } });
    ASSERT_EQ(PatchRecordedSize(zip, "big", 100), 2);
    // Parsing succeeds because the recorded size looks harmless; the excess appears only while the
    // entry is being extracted.
    auto job = Parse(JobMessage("", zip));
    std::string folder;
    try {
        job->Parser->PrepareFile(folder, "big", 0);
        ADD_FAILURE() << "the entry was extracted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(kCorrupt, 0), 0u) << e.what();
    }
    // The part written before the cut must be gone too, or a truncated file could be taken for a
    // complete one.
    EXPECT_FALSE(Exists(job->Parser->TempFolder() + "/big"));
}

// An archive that reaches out of its folder leaves nothing anywhere.
TEST_F(InkwellJobParserTest, ArchiveWithParentEntryLeavesThePrivateFolderAsItWas)
{
    // Job folders lie directly in the private folder, so "../evil" seen from one of them would
    // land exactly here.
    const std::string outside = GetPrivateTempFolder() + "/evil";
    const auto before = PrivateFolderListing();
    // The metadata and an archive entry both carry the bad name, so it is left open which check
    // refuses the job; only that it is refused matters.
    EXPECT_NE(Refusal(JobMessage("",
                                 MakeZip({ { "metadata.json", R"([{"file_name":"../evil","copies":1}])" },
                                           { "../evil", "payload" } }))),
              "");
    EXPECT_EQ(PrivateFolderListing(), before);
    // Equal listings alone would not notice an "evil" that was there from the start, so the file
    // itself is checked as well.
    EXPECT_FALSE(Exists(outside));
}

} // namespace
} // namespace lark
