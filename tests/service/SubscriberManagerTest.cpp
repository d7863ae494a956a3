// The router over a fake connection: text requests and binary frames in, exact frames and
// event-log entries out, handler lifetimes.
#include "service/SubscriberManager.h"

#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "TestHandlers.h"
#include "common/Stream.h"
#include "platform/EventLog.h"
#include "service/MessageTypes.h"
#include "service/OpenSslHandles.h"

namespace lark::test {
namespace {

// The case tables below copy these strings while the file's globals are initialised, which happens
// in order of definition, so they have to stay above the tables. This text goes with the id NO_ID,
// because there is no id to answer to.
const std::string IdNotFound = "Error: Malformed message. ID not found";
// One text covers an upper-case type, a missing or non-string type, a known type without a handler
// class, and an unknown binary magic. Unlike the text above, it is sent with the request's own id.
const std::string Unsupported = "Error: Malformed message. Operation not supported or invalid message";

// Gives every test a fresh router wired to fakes. A test pushes input through Conn, the router
// finds or builds a handler through Factory, and the results are read back from three places:
// frames from Conn, error entries from Log, and handler lifetimes from Recorder.
class RouterTest : public testing::Test
{
protected:
    RouterTest()
    {
        // Recorder has to exist before the factory, and the factory before the router. The router
        // shares this factory object, so a handler that a test registers later is still found when
        // a message arrives.
        Factory = MakeTestFactory(Recorder);
        Router = TSubscriberManager::Create(&Owner, Log, Conn, Factory);
    }
    // Runs before the members are destroyed, so handlers still open at the end of a test are
    // released while Owner, Log and Recorder exist. Tests that end the connection themselves make
    // this a second End, which therefore has to be harmless.
    ~RouterTest() override { Conn->End(); }

    // Turns each sent frame into one comparable string, in sending order. A binary frame gets a
    // prefix: payload "xyz" for id "s" reads "binary:xyzs", so it cannot be mistaken for a text
    // reply.
    std::vector<std::string> Replies() const
    {
        std::vector<std::string> replies;
        for (const TFrame& frame : Conn->Frames()) {
            replies.push_back(Describe(frame));
        }
        return replies;
    }
    // The messages of the log's entries; every entry must be an error entry.
    std::vector<std::string> LogMessages() const
    {
        std::vector<std::string> messages;
        for (const TEventLogEntry& entry : Log.Entries()) {
            // A non-fatal check, since the fatal ASSERT form only compiles in functions returning
            // void. The loop goes on, so the caller still compares the complete list.
            EXPECT_EQ(entry.Type, TEventType::etError) << entry.Message;
            messages.push_back(entry.Message);
        }
        return messages;
    }

    // Owner and Log are declared before Router, which works with both of them, so they are
    // destroyed after it.
    TFakeMainWindow Owner;
    TMemoryEventLog Log;
    std::shared_ptr<TTestRecorder> Recorder = std::make_shared<TTestRecorder>();
    std::shared_ptr<THandlerFactory> Factory;
    std::shared_ptr<TFakeConnection> Conn = std::make_shared<TFakeConnection>();
    std::shared_ptr<TSubscriberManager> Router;
};

// One conversation on a fresh connection. Replies and LogEntries are complete lists, so an empty
// list means that nothing at all may be sent or logged. Several rows end with one more message for
// the same id, to show whether the handler survived: a kind 1 reply means it is still open, a
// second "opened" means it was closed and built anew.
struct TTextCase
{
    const char* Name;
    std::vector<std::string> Messages;
    // For the level rows, errors of level 1 and 2 are answered and logged, while levels 0 and 3
    // leave neither a reply nor a log entry.
    std::vector<std::string> Replies;
    // Log entries carry the raw error text with a "Job ID" line in front. Only the reply is
    // JSON-escaped, so a quote in the error appears as \" in the frame but as a plain quote here.
    std::vector<std::string> LogEntries;
    // A one-shot request such as "about" leaves 0, and so does a start that fails. A "serial" or
    // "tcp" handler counts as 1 until it closes or throws.
    int OpenAfter; // handlers alive after the last message
};

// clang-format off
const TTextCase TextCases[] = {
    {"PingWithoutDataGetsEmptyObject", {R"({"id":"1","type":"ping"})"},
     {MessageText("1", R"({ "received" : {} })"), LastText("1")}, {}, 0},
    {"DataObjectCountsAsEmpty", {R"({"id":"1","type":"ping","data":{"a":1}})"},
     {MessageText("1", R"({ "received" : {} })"), LastText("1")}, {}, 0},
    {"DataTextObject", {R"({"type":"ping","data":"{\"a\":[1,\"x/y\"]}","id":"1","extra":0})"},
     {MessageText("1", R"({ "received" : { "a" : [1, "x/y"] } })"), LastText("1")}, {}, 0},
    {"DataTextThatIsNotAnObject", {R"({"id":"1","type":"ping","data":"5"})"},
     {MessageText("1", R"({ "received" : 5 })"), LastText("1")}, {}, 0},
    {"NumberId", {R"({"id":42,"type":"ping"})"},
     {R"({ "id" : "42", "type" : "message", "data" : { "received" : {} } })",
      R"({ "id" : "42", "type" : "message", "last" : true })"}, {}, 0},
    {"NegativeNumberId", {R"({"id":-7,"type":"ping"})"},
     {MessageText("-7", R"({ "received" : {} })"), LastText("-7")}, {}, 0},
    {"IdBeyond64BitsKeepsItsDigits", {R"({"id":-123456789012345678901234,"type":"ping"})"},
     {MessageText("-123456789012345678901234", R"({ "received" : {} })"), LastText("-123456789012345678901234")}, {}, 0},
    {"FractionIdAsJsonText", {R"({"id":1.5,"type":"ping"})"},
     {MessageText("1.5", R"({ "received" : {} })"), LastText("1.5")}, {}, 0},
    {"ObjectIdAsCompactJsonText", {R"({"id":{"a":[true,null]},"type":"about"})"},
     {MessageText(R"({"a":[true,null]})", R"({ "received" : {} })"), LastText(R"({"a":[true,null]})")}, {}, 0},
    {"MissingId", {R"({"type":"ping"})"},
     {ErrorText("NO_ID", IdNotFound)}, {ErrorLogText("NO_ID", IdNotFound)}, 0},
    {"IdNameIsCaseSensitive", {R"({"ID":"1","type":"ping"})"},
     {ErrorText("NO_ID", IdNotFound)}, {ErrorLogText("NO_ID", IdNotFound)}, 0},
    {"UpperCaseType", {R"({"id":"7","type":"PING"})"},
     {ErrorText("7", Unsupported)}, {ErrorLogText("7", Unsupported)}, 0},
    {"MissingType", {R"({"id":"7"})"},
     {ErrorText("7", Unsupported)}, {ErrorLogText("7", Unsupported)}, 0},
    {"TypeThatIsNotAString", {R"({"id":"7","type":8})"},
     {ErrorText("7", Unsupported)}, {ErrorLogText("7", Unsupported)}, 0},
    {"KnownTypeWithoutHandlerClass", {R"({"id":"5","type":"printers_list"})"},
     {ErrorText("5", Unsupported)}, {ErrorLogText("5", Unsupported)}, 0},
    {"InvalidDataTextGetsNoReply", {R"({"id":"1","type":"ping","data":"{bad"})", R"({"id":"1","type":"ping","data":""})"},
     {}, {}, 0},
    {"TextsThatAreNotObjectsGetNoReply",
     {"[1,2]", R"("text")", "42", "{", "not json", R"({"id":"1","type":"ping"} trailing)", "{\"id\":\"\xff\",\"type\":\"ping\"}"},
     {}, {}, 0},
    {"FollowUpGoesToReceiveWithKind1", {R"({"id":"s","type":"serial","data":"{\"port\":1}"})", R"({"id":"s","type":"serial","data":"{\"x\":1}"})"},
     {MessageText("s", R"({ "opened" : { "port" : 1 } })"), MessageText("s", R"({ "kind" : 1, "data" : { "x" : 1 } })")}, {}, 1},
    {"FollowUpWithOtherKnownTypeStillGoesToTheHandler", {R"({"id":"s","type":"serial"})", R"({"id":"s","type":"ping"})"},
     {MessageText("s", R"({ "opened" : {} })"), MessageText("s", R"({ "kind" : 1, "data" : {} })")}, {}, 1},
    {"FollowUpWithUnknownTypeIsNotDelivered",
     {R"({"id":"s","type":"serial"})", R"({"id":"s","type":"nope","data":"{\"close\":true}"})", R"({"id":"s","type":"serial"})"},
     {MessageText("s", R"({ "opened" : {} })"), ErrorText("s", Unsupported), MessageText("s", R"({ "kind" : 1, "data" : {} })")},
     {ErrorLogText("s", Unsupported)}, 1},
    {"OneShotTwiceWithOneIdGetsTwoFullAnswers", {R"({"id":"a","type":"about"})", R"({"id":"a","type":"about"})"},
     {MessageText("a", R"({ "received" : {} })"), LastText("a"), MessageText("a", R"({ "received" : {} })"), LastText("a")}, {}, 0},
    {"FailedStartIsAnsweredAndNotRegistered", {R"({"id":"u","type":"update"})", R"({"id":"u","type":"update"})"},
     {MessageText("u", R"({ "step" : "before failure" })"), ErrorText("u", "Could not start"), LastText("u"),
      MessageText("u", R"({ "step" : "before failure" })"), ErrorText("u", "Could not start"), LastText("u")},
     {ErrorLogText("u", "Could not start"), ErrorLogText("u", "Could not start")}, 0},
    {"FailureInOnDataIsAnsweredAndCloses",
     {R"({"id":"s","type":"serial"})", R"({"id":"s","type":"serial","data":"{\"throw\":\"Port gone\"}"})", R"({"id":"s","type":"serial"})"},
     {MessageText("s", R"({ "opened" : {} })"), ErrorText("s", "Port gone"), LastText("s"), MessageText("s", R"({ "opened" : {} })")},
     {ErrorLogText("s", "Port gone")}, 1},
    {"SendJSONWithCloseSendsMessageThenFinal",
     {R"({"id":"s","type":"serial"})", R"({"id":"s","type":"serial","data":"{\"close\":true}"})", R"({"id":"s","type":"serial"})"},
     {MessageText("s", R"({ "opened" : {} })"), MessageText("s", R"({ "kind" : 1, "data" : { "close" : true } })"), LastText("s"),
      MessageText("s", R"({ "opened" : {} })")}, {}, 1},
    {"SendErrorLevels",
     {R"({"id":"s","type":"serial"})",
      R"({"id":"s","type":"serial","data":"{\"error\":\"one\",\"level\":1}"})",
      R"({"id":"s","type":"serial","data":"{\"error\":\"two\",\"level\":2}"})",
      R"({"id":"s","type":"serial","data":"{\"error\":\"three\",\"level\":3}"})",
      R"({"id":"s","type":"serial","data":"{\"error\":\"zero\",\"level\":0}"})"},
     {MessageText("s", R"({ "opened" : {} })"), ErrorText("s", "one"), ErrorText("s", "two")},
     {ErrorLogText("s", "one"), ErrorLogText("s", "two")}, 1},
    {"ErrorTextIsEscapedInTheEnvelopeOnly",
     {R"({"id":"s","type":"serial"})", R"({"id":"s","type":"serial","data":"{\"error\":\"a \\\"b\\\"\\r\\nc\\\\d\"}"})"},
     {MessageText("s", R"({ "opened" : {} })"), R"({ "id" : "s", "type" : "error", "data" : "a \"b\"\r\nc\\d" })"},
     {"Job ID s\r\nAdditional info: a \"b\"\r\nc\\d"}, 1},
    {"ReceiveWithoutOnDataDoesNothing", {R"({"id":"t","type":"tcp"})", R"({"id":"t","type":"tcp","data":"{\"close\":true}"})"},
     {}, {}, 1},
    {"BinaryReplyIsPayloadThenId", {R"({"id":"abc","type":"fonts_list"})"},
     {"binary:payloadabc", LastText("abc")}, {}, 0},
    {"BinaryReplyFromOpenHandler", {R"({"id":"s","type":"serial"})", R"({"id":"s","type":"serial","data":"{\"binary\":\"xyz\"}"})"},
     {MessageText("s", R"({ "opened" : {} })"), "binary:xyzs"}, {}, 1},
};
// clang-format on

void PrintTo(const TTextCase& row, std::ostream* out)
{
    *out << row.Name;
}

// RouterTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class RouterTextTest : public RouterTest, public testing::WithParamInterface<TTextCase>
{
};

TEST_P(RouterTextTest, RepliesAndLog)
{
    const TTextCase& row = GetParam();
    // Messages of a row share one router, so a repeated id meets whatever state the earlier
    // messages left behind.
    for (const std::string& message : row.Messages) {
        Conn->DeliverText(message);
    }
    // The whole list is compared, so a missing, extra or reordered frame fails the row.
    EXPECT_EQ(Replies(), row.Replies);
    EXPECT_EQ(LogMessages(), row.LogEntries);
    // One-shot handlers are gone right after their start, closed ones right after the delivery.
    EXPECT_EQ(Recorder->Alive(), row.OpenAfter);
}

// Instantiates the test once per table row. The last argument replaces the default numeric suffix
// with the row's name, for example Table/RouterTextTest.RepliesAndLog/MissingId.
INSTANTIATE_TEST_SUITE_P(Table,
                         RouterTextTest,
                         testing::ValuesIn(TextCases),
                         [](const testing::TestParamInfo<TTextCase>& info) {
                             // Test names must be unique within the table and consist of letters,
                             // digits and underscores, so a new row's Name has to follow that too.
                             return std::string(info.param.Name);
                         });

// A binary frame: magic, body, the two unread bytes, the 8-byte id.
std::string Frame(const std::string& magic, const std::string& body, const std::string& id)
{
    // The id is found by counting from the end, so it must be exactly 8 bytes here. With the
    // 4-byte job magic and body "x" the frame has 4 + 1 + 2 + 8 = 15 bytes, the shortest length
    // that is accepted; a 14-byte frame counts as having no id.
    return magic + body + "\xAA\xBB" + id;
}

// A job is recognised by these four bytes alone. Whatever follows belongs to the body, even a "g"
// that might look like part of the group magic.
const std::string JobMagic("iwj\x02", 4);
// Differs from the job magic at the fourth byte, and its fifth byte is checked as well: "iwjg"
// followed by 7 is refused. With an empty body the frame has 5 + 0 + 2 + 8 = 15 bytes and is still
// accepted.
const std::string GroupMagic("iwjg\x02", 5);

// The binary counterpart of the text rows. In these replies "kind" 0 marks a job and 1 a group,
// while "received" marks a later frame handed to a handler that is already open. In the row with
// non-UTF-8 id bytes the literal is split before "cdef", because those letters are hex digits and
// would otherwise be swallowed by the \xfe escape.
struct TBinaryCase
{
    const char* Name;
    // TFrame is used for the incoming direction here. Its Binary flag selects the delivery call,
    // so one row can open a job with a binary frame and follow it up with a text request.
    std::vector<TFrame> Messages; // in: binary frames and text requests
    std::vector<std::string> Replies;
    std::vector<std::string> LogEntries;
    // Two jobs with different ids leave 2. Three frames with the same id leave 1, because the
    // second and third go to the open handler even when the third has the group magic.
    int OpenAfter;
};

// clang-format off
const TBinaryCase BinaryCases[] = {
    {"FourteenBytesHaveNoId", {{true, std::string(14, 'x')}},
     {ErrorText("NO_ID", IdNotFound)}, {ErrorLogText("NO_ID", IdNotFound)}, 0},
    {"FifteenByteGroupHasAnEmptyBody", {{true, Frame(GroupMagic, "", "grp00001")}},
     {MessageText("grp00001", R"({ "kind" : 1, "body" : "" })")}, {}, 1},
    {"PrintJobWhateverItsFifthByte", {{true, Frame(JobMagic, "Xhello", "job00001")}, {true, Frame(JobMagic, "g", "job00002")}},
     {MessageText("job00001", R"({ "kind" : 0, "body" : "Xhello" })"), MessageText("job00002", R"({ "kind" : 0, "body" : "g" })")},
     {}, 2},
    {"GroupMagicWithAnotherByte", {{true, Frame(std::string("iwjg\x07", 5), "body", "grp00002")}},
     {ErrorText("grp00002", Unsupported)}, {ErrorLogText("grp00002", Unsupported)}, 0},
    {"UnknownMagic", {{true, Frame(std::string("iwk\x02", 4), "body", "job00003")}},
     {ErrorText("job00003", Unsupported)}, {ErrorLogText("job00003", Unsupported)}, 0},
    {"IdBytesThatAreNotUtf8", {{true, Frame("zzzz", "x", "ab\xff\xfe" "cdef")}},
     {ErrorText("ab\xff\xfe" "cdef", Unsupported)}, {ErrorLogText("ab\xff\xfe" "cdef", Unsupported)}, 0},
    {"SecondFrameGoesToReceiveOverTheNewFrame",
     {{true, Frame(JobMagic, "first", "job00004")}, {true, Frame(JobMagic, "second", "job00004")},
      {true, Frame(GroupMagic, "third", "job00004")}},
     {MessageText("job00004", R"({ "kind" : 0, "body" : "first" })"), MessageText("job00004", R"({ "received" : 0, "body" : "second" })"),
      MessageText("job00004", R"({ "received" : 0, "body" : "third" })")}, {}, 1},
    {"TextMessageToAnOpenJobGoesToReceiveWithKind1",
     {{true, Frame(JobMagic, "first", "job00005")}, {false, R"({"id":"job00005","type":"ping","data":"[1]"})"}},
     {MessageText("job00005", R"({ "kind" : 0, "body" : "first" })"), MessageText("job00005", R"({ "kind" : 1, "data" : [1] })")},
     {}, 1},
    {"JobThatClosesWhileStartingIsNotRegistered",
     {{true, Frame(JobMagic, "close", "job00006")}, {true, Frame(JobMagic, "close", "job00006")}},
     {MessageText("job00006", R"({ "kind" : 0, "body" : "close" })"), LastText("job00006"),
      MessageText("job00006", R"({ "kind" : 0, "body" : "close" })"), LastText("job00006")}, {}, 0},
};
// clang-format on

void PrintTo(const TBinaryCase& row, std::ostream* out)
{
    *out << row.Name;
}

class RouterBinaryTest : public RouterTest, public testing::WithParamInterface<TBinaryCase>
{
};

TEST_P(RouterBinaryTest, RepliesAndLog)
{
    const TBinaryCase& row = GetParam();
    // Both kinds of message go through the same connection and the same id lookup, which is what
    // lets a text request reach a job opened by a binary frame.
    for (const TFrame& message : row.Messages) {
        if (message.Binary) {
            Conn->DeliverBinary(message.Data);
        } else {
            Conn->DeliverText(message.Data);
        }
    }
    EXPECT_EQ(Replies(), row.Replies);
    EXPECT_EQ(LogMessages(), row.LogEntries);
    EXPECT_EQ(Recorder->Alive(), row.OpenAfter);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         RouterBinaryTest,
                         testing::ValuesIn(BinaryCases),
                         [](const testing::TestParamInfo<TBinaryCase>& info) {
                             return std::string(info.param.Name);
                         });

// The stream is read again for the id and the body after its kind is known, so the position must
// be 0 afterwards whether the frame was recognised or not.
TEST_F(RouterTest, GetBinaryKindRewindsOnEveryPath)
{
    struct TRow
    {
        std::string Bytes;
        int Kind;
    };
    // The first two rows are both 15 bytes long, the minimum. The next two have that length too
    // but a wrong magic byte or upper-case letters, so only the magic can be the reason for -1.
    // The last has a valid job magic but 4 + 10 = 14 bytes, so there only the length can be.
    const TRow rows[] = {
        { Frame(JobMagic, "x", "12345678"), 0 },
        { Frame(GroupMagic, "", "12345678"), 1 },
        { Frame(std::string("iwjg\x03", 5), "", "12345678"), -1 },
        { Frame("IWJ\x02", "x", "12345678"), -1 },
        { std::string(JobMagic + "0123456789"), -1 }, // 14 bytes
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Bytes);
        TMemoryStream stream(std::vector<std::uint8_t>(row.Bytes.begin(), row.Bytes.end()));
        // Starting away from the beginning shows that the magic is read from the start of the
        // stream and that the final position 0 comes from the call itself.
        stream.SetPosition(9);
        EXPECT_EQ(Router->GetBinaryKind(stream), row.Kind);
        EXPECT_EQ(stream.GetPosition(), 0);
    }
}

// A frame larger than a window can address: refused with the id, never read as a body.
class THugeStream : public TStream
{
public:
    // The cast comes before the addition, because INT32_MAX + 1 would overflow as an int. The
    // result is 2147483648, one more than a signed 32-bit size can hold.
    std::int64_t GetSize() override { return std::int64_t(INT32_MAX) + 1; }
    // Computes the content from the position, so no 2 GiB buffer is needed. Bytes 0 to 4 are the
    // job magic and an "x", the last 8 bytes spell the id, and everything between is zero. It
    // reports the full count every time, so callers must stay within GetSize().
    std::size_t Read(void* buffer, std::size_t count) override
    {
        const std::string head = JobMagic + "x";
        // The id starts at 2147483648 - 8 = 2147483640, so a read at that offset begins with the
        // first "h".
        const std::int64_t tail = GetSize() - 8;
        auto* bytes = static_cast<char*>(buffer);
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t at = FPosition + std::int64_t(i);
            bytes[i] = at < std::int64_t(head.size()) ? head[std::size_t(at)]
                : at >= tail                          ? "hugehuge"[at - tail]
                                                      : 0;
        }
        // Advances like a real stream, so consecutive reads continue where the last one stopped.
        FPosition += std::int64_t(count);
        return count;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        // An origin that is neither beginning nor current counts from the end, so an offset of -8
        // lands on the first byte of the id.
        FPosition = origin == TSeekOrigin::soBeginning ? offset
            : origin == TSeekOrigin::soCurrent         ? FPosition + offset
                                                       : GetSize() + offset;
        return FPosition;
    }

private:
    std::int64_t FPosition = 0;
};

TEST_F(RouterTest, FrameBeyondWindowRangeIsRefused)
{
    THugeStream stream;
    // Calls the router directly, because the fake connection delivers frames as strings and would
    // need the whole frame in memory.
    Router->OnBinaryMessage(stream);
    // The magic is a valid job magic, so the refusal is due to the size. The id in the reply shows
    // that the end of the stream was still read.
    EXPECT_EQ(Replies(), (std::vector<std::string> { ErrorText("hugehuge", Unsupported) }));
    // Refusal has to come before the factory is used: no handler may be built for a frame it could
    // not address.
    EXPECT_EQ(Recorder->Constructions(), 0);
}

// Compares member by member, and two absent watchers count as equal. The tests that use it depend
// on separate MakeStandInWatchers calls giving watchers that compare unequal.
bool SameWatchers(const TWatchers& got, const TWatchers& expected)
{
    return got.PrintJobs == expected.PrintJobs && got.Printers == expected.Printers
        && got.Scanners == expected.Scanners;
}

// The watchers must be fetched from the owner on each use. A copy kept by the router or a handler
// would go on pointing at watchers that the owner has already replaced.
TEST_F(RouterTest, HandlersReadTheOwnersWatchersAtTheTimeOfUse)
{
    const TWatchers first = MakeStandInWatchers();
    Owner.SetWatchers(first);
    Conn->DeliverText(R"({"id":"s","type":"serial"})");
    EXPECT_TRUE(SameWatchers(Recorder->LastWatchers(), first));

    // The owner replaces its watchers after the router and the handler exist, as a reset of the
    // print-jobs watcher does: the open handler, a new handler and the router all see the new ones.
    const TWatchers second = MakeStandInWatchers();
    Owner.SetWatchers(second);
    // The id "s" is still open, so this reaches the existing handler, and the "watchers" key makes
    // it record what it sees now.
    Conn->DeliverText(R"({"id":"s","type":"serial","data":"{\"watchers\":true}"})");
    EXPECT_TRUE(SameWatchers(Recorder->LastWatchers(), second));
    // A different id is needed here, since another message for "s" would go to the open handler
    // instead of building a new one.
    Conn->DeliverText(R"({"id":"t","type":"tcp"})");
    EXPECT_TRUE(SameWatchers(Recorder->LastWatchers(), second));
    EXPECT_TRUE(SameWatchers(Router->GetWatchers(), second));

    // Handlers of binary requests get the print-jobs watcher only.
    Conn->DeliverBinary(Frame(JobMagic, "body", "job00001"));
    EXPECT_TRUE(SameWatchers(Recorder->LastWatchers(), TWatchers { second.PrintJobs, nullptr, nullptr }));

    // An absent watcher (the scanner watcher did not start) reads as absent.
    Owner.SetWatchers({ first.PrintJobs, first.Printers, nullptr });
    // The handler opened at the start of the test is asked once more, now with one watcher
    // missing. The other two must still come through.
    Conn->DeliverText(R"({"id":"s","type":"serial","data":"{\"watchers\":true}"})");
    EXPECT_TRUE(
        SameWatchers(Recorder->LastWatchers(), TWatchers { first.PrintJobs, first.Printers, nullptr }));
}

TEST_F(RouterTest, WithoutAnOwnerThereAreNoWatchers)
{
    // A separate connection and router are needed because the fixture's router was created with an
    // owner.
    auto conn = std::make_shared<TFakeConnection>();
    auto router = TSubscriberManager::Create(nullptr, Log, conn, Factory);
    // Gives the fixture's owner real values, so empty watchers below can only mean that this
    // router never turned to it.
    Owner.SetWatchers(MakeStandInWatchers());
    conn->DeliverText(R"({"id":"s","type":"serial"})");
    EXPECT_TRUE(SameWatchers(Recorder->LastWatchers(), TWatchers {}));
    EXPECT_EQ(Owner.Asked(), 0);
    // The fixture's destructor ends only Conn, so a test with its own connection has to end it as
    // well.
    conn->End();
}

// Records the watchers its destructor gets, the moment a real handler ends its subscriptions.
class TWatchersAtEndHandler : public TTestHandler
{
public:
    // The object behind atEnd must outlive the handler, which writes to it while being destroyed.
    TWatchersAtEndHandler(std::shared_ptr<SubscriberManager> manager,
                          int kind,
                          std::string id,
                          std::shared_ptr<TTestRecorder> recorder,
                          TWatchers* atEnd)
        : TTestHandler(std::move(manager), kind, std::move(id), std::move(recorder)), FAtEnd(atEnd)
    {
    }
    // A derived destructor body runs before the base class is torn down, so Manager is still valid
    // here.
    ~TWatchersAtEndHandler() override { *FAtEnd = Manager->GetWatchers(); }

private:
    TWatchers* const FAtEnd;
};

// Fixes the order at shutdown: the open handlers are destroyed first, while the router still
// forwards to the owner, and only then is the owner let go. Reversing it would leave handlers
// unable to reach the watchers they need to unsubscribe from.
TEST_F(RouterTest, OwnerIsAskedUntilTheEndHasBeenHandled)
{
    TWatchers atEnd;
    // The factory function captures atEnd by reference, so the handler has to be gone before the
    // test returns. The End call below takes care of that.
    Factory->Register(
        MessageTypeCode("bt"),
        [&](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
            return std::make_shared<TWatchersAtEndHandler>(manager, kind, id, Recorder, &atEnd);
        });
    const TWatchers watchers = MakeStandInWatchers();
    Owner.SetWatchers(watchers);
    Conn->DeliverText(R"({"id":"b","type":"bt"})");

    Conn->End();
    // The open handler's destructor still reached the owner's watchers; after that the router
    // does not ask the owner, which may be gone with the main window.
    EXPECT_TRUE(SameWatchers(atEnd, watchers));
    // The count is taken after the shutdown, so the last check sees only the GetWatchers call in
    // between. Empty watchers alone would not prove that the owner was left alone.
    const int asked = Owner.Asked();
    EXPECT_TRUE(SameWatchers(Router->GetWatchers(), TWatchers {}));
    EXPECT_EQ(Owner.Asked(), asked);
}

TEST_F(RouterTest, HandlersReachOriginAuthorityAndSessionCertificateThroughTheInterface)
{
    // These objects stay empty because the test only compares pointers: the handler must get the
    // very object that was passed in, not a copy.
    auto authority = std::make_shared<const TCertificateWithKey>();
    auto session = std::make_shared<const TCertificateWithKey>();
    auto conn = std::make_shared<TFakeConnection>("https://shop.example:8443");
    auto router = TSubscriberManager::Create(&Owner, Log, conn, Factory, authority);
    RegisterProbe(*Factory, MessageTypeCode("session_certificate"), Recorder,
                  [&](SubscriberManager& manager) {
                      // Read before the set below, so "had" tells what an earlier request left
                      // behind.
                      const bool hadOne = manager.GetSessionCertificate() != nullptr;
                      manager.SetSessionCertificate(session);
                      return Json { { "origin", manager.Origin() },
                                    { "authority", manager.GetCAStorage() == authority },
                                    { "had", hadOne } };
                  });

    conn->DeliverText(R"({"id":"c","type":"session_certificate"})");
    // The first request was closed by its final frame, so the same id builds a second handler. It
    // sees "had" as true, which shows that the session certificate belongs to the router and
    // outlasts the handler that set it.
    conn->DeliverText(R"({"id":"c","type":"session_certificate"})");
    EXPECT_EQ(
        conn->Frames(),
        (std::vector<TFrame> {
            { false,
              MessageText(
                  "c", R"({ "origin" : "https://shop.example:8443", "authority" : true, "had" : false })") },
            { false, LastText("c") },
            { false,
              MessageText(
                  "c", R"({ "origin" : "https://shop.example:8443", "authority" : true, "had" : true })") },
            { false, LastText("c") },
        }));
    EXPECT_EQ(router->GetSessionCertificate(), session);

    // The origin was taken at Create: it outlives the connection. The certificate does not.
    conn->End();
    EXPECT_EQ(router->Origin(), "https://shop.example:8443");
    EXPECT_EQ(router->GetSessionCertificate(), nullptr);
    // Storing after the end has no effect, so a late handler cannot leave a certificate in a
    // finished session.
    router->SetSessionCertificate(session);
    EXPECT_EQ(router->GetSessionCertificate(), nullptr);
}

// A product handler class: constructed as T(manager, kind, id) by Register<T>.
class TKindReplyHandler : public TSubscriber
{
public:
    TKindReplyHandler(std::shared_ptr<SubscriberManager> manager, int kind, std::string id)
        : TSubscriber(std::move(manager), std::move(id)), FKind(kind)
    {
    }
    void CreateForMessage(const Json& data) override
    {
        TSubscriber::CreateForMessage(data);
        // The true argument closes the handler after the reply, which is why the test expects a
        // final frame right after the message.
        SendJSON(Json { { "kind", FKind } }, true);
    }

private:
    const int FKind;
};

TEST_F(RouterTest, FactoryRegistersHandlerClassesByCode)
{
    // The request below names the type "get_user" and the reply carries 19, so the type name is
    // mapped to this code and the code is passed on to the constructor as the kind.
    Factory->Register<TKindReplyHandler>(19);
    Conn->DeliverText(R"({"id":"u","type":"get_user"})");
    EXPECT_EQ(Replies(),
              (std::vector<std::string> { MessageText("u", R"({ "kind" : 19 })"), LastText("u") }));
}

// Runs a hook inside its start phase, the way a print dialog's event loop lets the next message of
// the connection in before the start phase has returned.
class TReentrantHandler : public TTestHandler
{
public:
    TReentrantHandler(std::shared_ptr<SubscriberManager> manager,
                      int kind,
                      std::string id,
                      std::shared_ptr<TTestRecorder> recorder,
                      std::function<void()> hook)
        : TTestHandler(std::move(manager), kind, std::move(id), std::move(recorder)), FHook(std::move(hook))
    {
    }
    void CreateForMessage(const Json& data) override
    {
        // Runs first, so the OnData set below is the one in force when the hook delivers its
        // message.
        TTestHandler::CreateForMessage(data);
        OnData = [this](const TSubscriberData& received, int kind) {
            // Value is read directly because this test delivers JSON data only.
            SendJSON(Json { { "kind", kind }, { "data", *received.Value } }, false);
        };
        // The hook delivers a message synchronously, so OnData runs and replies before this call
        // returns. That is why the "kind" reply precedes "started" in the expected frames.
        FHook();
        SendJSON(Json { { "started", true } }, false);
    }

private:
    const std::function<void()> FHook;
};

// The router must register a handler under its id before running its start phase. Otherwise the
// nested message would build another handler, whose own hook would deliver again, and so on
// without end.
TEST_F(RouterTest, MessageForAnIdWhoseStartIsRunningReachesThatHandler)
{
    Factory->Register(
        27, [this](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
            // The hook captures the fixture, which outlives the handler because the fixture's
            // destructor ends the connection.
            return std::make_shared<TReentrantHandler>(manager, kind, id, Recorder, [this] {
                Conn->DeliverText(R"({"id":"b","type":"bt","data":"{\"again\":1}"})");
            });
        });
    Conn->DeliverText(R"({"id":"b","type":"bt"})");
    EXPECT_EQ(Replies(),
              (std::vector<std::string> { MessageText("b", R"({ "kind" : 1, "data" : { "again" : 1 } })"),
                                          MessageText("b", R"({ "started" : true })") }));
    // One construction for two messages shows that the nested one was routed to the handler still
    // starting.
    EXPECT_EQ(Recorder->Constructions(), 1);
    EXPECT_EQ(Recorder->Alive(), 1);
}

TEST_F(RouterTest, AbsentValueSendsNothing)
{
    // A discarded value is what the JSON library returns for a failed parse without exceptions. It
    // has no JSON text, so no envelope may be sent around it.
    Router->SendMessage("x", Json(Json::value_t::discarded));
    EXPECT_TRUE(Conn->Frames().empty());
}

TEST_F(RouterTest, ConnectionEndDestroysOpenHandlersOnceAndSilencesTheRouter)
{
    Conn->DeliverText(R"({"id":"a","type":"serial"})");
    Conn->DeliverText(R"({"id":"b","type":"tcp"})");
    Conn->DeliverBinary(Frame(JobMagic, "body", "job00001"));
    Conn->DeliverText(R"({"id":"c","type":"about"})");
    // Four handlers were built, but "about" finished at once, so serial, tcp and the print job
    // remain. A fatal check, since the rest means little with another starting state.
    ASSERT_EQ(Recorder->Alive(), 3);
    const std::size_t framesBefore = Conn->Frames().size();

    Conn->End();
    // One entry per constructed handler, including the one-shot that was already gone. A 2 would
    // mean that the end destroyed a handler again.
    EXPECT_EQ(Recorder->Destructions(), (std::vector<int> { 1, 1, 1, 1 }));

    // Late sends and messages after the end reach nothing and log nothing.
    Router->SendMessage("a", Json { { "late", true } });
    Router->SendBinary("a", { 1, 2 });
    Router->SendError("a", "late");
    Router->SendLast("a");
    // A request arriving now must not build a handler, as nothing would ever end it.
    Router->OnTextMessage(R"({"id":"d","type":"serial"})");
    EXPECT_EQ(Router->DecryptEnvelope("AAAA"), "");
    // Lets queued work run first, so a send or a destruction that was merely postponed shows up in
    // the checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(Conn->Frames().size(), framesBefore);
    // Frames alone could look right if the connection discarded late sends. Zero dropped sends
    // means that the router stopped before reaching it.
    EXPECT_EQ(Conn->DroppedSends(), 0);
    EXPECT_TRUE(Log.Entries().empty());
    EXPECT_EQ(Recorder->Alive(), 0);
    for (int count : Recorder->Destructions()) {
        EXPECT_EQ(count, 1);
    }
}

// An open handler holds the router and the router holds the handler, so neither would be freed by
// itself. The end of the connection has to break that cycle.
TEST_F(RouterTest, RouterLivesUntilConnectionEndsAndItsHandlersAreGone)
{
    std::weak_ptr<TSubscriberManager> weak = Router;
    Conn->DeliverText(R"({"id":"a","type":"serial"})");
    // Drops the test's own reference. The fixture's destructor uses only Conn, so an empty Router
    // does no harm there.
    Router.reset();
    ASSERT_FALSE(weak.expired()); // the connection keeps it
    Conn->End();
    // Queued calls may still hold the router, so they are run before checking that it is gone.
    QCoreApplication::processEvents();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(Recorder->Alive(), 0);
}

} // namespace
} // namespace lark::test
