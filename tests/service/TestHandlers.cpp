// Handler classes for the router tests.
#include "TestHandlers.h"

#include <nlohmann/json.hpp>

#include "common/CorFileStream.h"
#include "common/Errors.h"
#include "service/MessageTypes.h"

namespace lark::test {

// The serial is the index of a new zero counter: the first handler gets 0, the second 1. Entries
// are never removed, so a serial is not reused within one recorder.
int TTestRecorder::Constructed()
{
    std::lock_guard lock(FLock);
    FDestructions.push_back(0);
    return static_cast<int>(FDestructions.size()) - 1;
}

// Counts instead of setting a flag, so a handler destroyed twice would show as 2. The thread ids
// are kept in order of destruction, not by serial.
void TTestRecorder::Destroyed(int serial)
{
    std::lock_guard lock(FLock);
    ++FDestructions.at(static_cast<std::size_t>(serial));
    FDestroyedOn.push_back(std::this_thread::get_id());
}

void TTestRecorder::SawWatchers(const TWatchers& watchers)
{
    std::lock_guard lock(FLock);
    FLastWatchers = watchers;
}

int TTestRecorder::Constructions() const
{
    std::lock_guard lock(FLock);
    return static_cast<int>(FDestructions.size());
}

std::vector<int> TTestRecorder::Destructions() const
{
    std::lock_guard lock(FLock);
    return FDestructions;
}

// A handler is alive while its counter is still zero: counters 1, 0, 0 give 2.
int TTestRecorder::Alive() const
{
    std::lock_guard lock(FLock);
    int alive = 0;
    for (int count : FDestructions) {
        alive += count == 0 ? 1 : 0;
    }
    return alive;
}

std::vector<std::thread::id> TTestRecorder::DestroyedOn() const
{
    std::lock_guard lock(FLock);
    return FDestroyedOn;
}

TWatchers TTestRecorder::LastWatchers() const
{
    std::lock_guard lock(FLock);
    return FLastWatchers;
}

// FSerial is initialised through the member FRecorder, because the parameter has been moved from
// by then. This relies on FRecorder being declared before FSerial in the class.
TTestHandler::TTestHandler(std::shared_ptr<SubscriberManager> manager,
                           int kind,
                           std::string id,
                           std::shared_ptr<TTestRecorder> recorder)
    : TSubscriber(std::move(manager), std::move(id)), FKind(kind), FRecorder(std::move(recorder)),
      FSerial(FRecorder->Constructed())
{
}

// Runs on whichever thread drops the last reference, and that is the thread the recorder notes.
// The handler's own shared pointer keeps the recorder alive until this body is done.
TTestHandler::~TTestHandler()
{
    FRecorder->Destroyed(FSerial);
}

void TTestHandler::CreateForJob(TCorFileStream& window)
{
    TSubscriber::CreateForJob(window);
    RecordWatchers();
}

void TTestHandler::CreateForMessage(const Json& data)
{
    TSubscriber::CreateForMessage(data);
    RecordWatchers();
}

void TTestHandler::RecordWatchers()
{
    FRecorder->SawWatchers({ PrintJobsWatcher(), PrintersWatcher(), ScannersWatcher() });
}

void TOneShotHandler::CreateForMessage(const Json& data)
{
    TTestHandler::CreateForMessage(data);
    SendJSON(Json { { "received", data } }, true);
}

// The opening reply goes out before OnData is set. The lambda holds a plain this, since a shared
// pointer stored in the handler's own member would keep the handler alive for good.
void TOpenHandler::CreateForMessage(const Json& data)
{
    TTestHandler::CreateForMessage(data);
    SendJSON(Json { { "opened", data } }, false);
    OnData = [this](const TSubscriberData& received, int kind) { RunCommand(received, kind); };
}

// The kind decides which part of the data is read: Window for 0, Value otherwise. For text the
// first matching key wins, so an object with both "error" and "binary" sends the error and no
// bytes.
void TOpenHandler::RunCommand(const TSubscriberData& data, int kind)
{
    if (kind == 0) { // a binary frame that carries the id of this text request
        SendJSON(Json { { "received", 0 }, { "body", ReadAll(*data.Window) } }, false);
        return;
    }
    const Json& value = *data.Value;
    // The exception leaves before the "close" check at the end, so "close" has no effect together
    // with "throw".
    if (value.is_object() && value.contains("throw")) {
        throw ELarkError(value["throw"].get<std::string>());
    }
    if (value.is_object() && value.contains("error")) {
        SendError(value["error"].get<std::string>(), value.value("level", 1));
    } else if (value.is_object() && value.contains("decrypt")) {
        SendJSON(Json { { "plain", Decrypt(value["decrypt"].get<std::string>()) } }, false);
    } else if (value.is_object() && value.contains("watchers")) {
        RecordWatchers();
        SendJSON(Json { { "watchers", true } }, false);
    } else if (value.is_object() && value.contains("binary")) {
        const std::string bytes = value["binary"].get<std::string>();
        SendBinary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false);
    } else {
        SendJSON(Json { { "kind", kind }, { "data", value } }, false);
    }
    // Checked after the command so that its reply goes out first: {"binary":"ab","close":true}
    // sends two bytes, then closes. The object test is needed because value() throws on arrays,
    // strings and other non-objects.
    if (value.is_object() && value.value("close", false)) {
        Close();
    }
}

// Sends before it throws, so a test can see how the router ends a request that has already had a
// reply.
void TFailingHandler::CreateForMessage(const Json& data)
{
    TTestHandler::CreateForMessage(data);
    SendJSON(Json { { "step", "before failure" } }, false);
    throw ELarkError("Could not start");
}

void TSilentHandler::CreateForMessage(const Json& data)
{
    TTestHandler::CreateForMessage(data);
}

TProbeHandler::TProbeHandler(std::shared_ptr<SubscriberManager> manager,
                             int kind,
                             std::string id,
                             std::shared_ptr<TTestRecorder> recorder,
                             TProbe probe)
    : TTestHandler(std::move(manager), kind, std::move(id), std::move(recorder)), FProbe(std::move(probe))
{
}

// The probe runs inside the start phase, on the thread that starts the handler, and its result is
// the single reply. An exception from the probe leaves before anything is sent.
void TProbeHandler::CreateForMessage(const Json& data)
{
    TTestHandler::CreateForMessage(data);
    SendJSON(FProbe(*Manager), true);
}

void RegisterProbe(THandlerFactory& factory,
                   int code,
                   const std::shared_ptr<TTestRecorder>& recorder,
                   TProbeHandler::TProbe probe)
{
    // The factory's lambda owns the probe and gives each new handler a copy. State the probe
    // captured by value is therefore separate per handler, while state captured by reference is
    // shared.
    factory.Register(code,
                     [recorder, probe = std::move(probe)](const std::shared_ptr<SubscriberManager>& manager,
                                                          int kind, const std::string& id) {
                         return std::make_shared<TProbeHandler>(manager, kind, id, recorder, probe);
                     });
}

void TBinaryReplyHandler::CreateForMessage(const Json& data)
{
    TTestHandler::CreateForMessage(data);
    SendBinary({ 'p', 'a', 'y', 'l', 'o', 'a', 'd' }, true);
}

// The body must equal "close" exactly for the request to end with this reply. That path returns
// before OnData is set; any other body, an empty one included, leaves the request open.
void TJobHandler::CreateForJob(TCorFileStream& window)
{
    TTestHandler::CreateForJob(window);
    const std::string body = ReadAll(window);
    if (body == "close") {
        SendJSON(Json { { "kind", FKind }, { "body", body } }, true);
        return;
    }
    SendJSON(Json { { "kind", FKind }, { "body", body } }, false);
    OnData = [this](const TSubscriberData& received, int kind) {
        // Kind 0 is a further binary frame with its bytes in Window; other kinds carry their JSON
        // in Value.
        if (kind == 0) {
            SendJSON(Json { { "received", 0 }, { "body", ReadAll(*received.Window) } }, false);
        } else {
            SendJSON(Json { { "kind", kind }, { "data", *received.Value } }, false);
        }
    };
}

// Tests compare whole frames with this text, so the spaces and the order of the keys matter. The
// id is encoded as JSON here, but dataText is inserted as it stands: "b" with 7 gives { "id" :
// "b", "type" : "message", "data" : 7 }.
std::string MessageText(const std::string& id, const std::string& dataText)
{
    return "{ \"id\" : " + ToJSONText(Json(id)) + ", \"type\" : \"message\", \"data\" : " + dataText + " }";
}

std::string LastText(const std::string& id)
{
    return "{ \"id\" : " + ToJSONText(Json(id)) + ", \"type\" : \"message\", \"last\" : true }";
}

std::string ErrorText(const std::string& id, const std::string& text)
{
    return "{ \"id\" : " + ToJSONText(Json(id))
        + ", \"type\" : \"error\", \"data\" : " + ToJSONText(Json(text)) + " }";
}

// Unlike in the envelopes, id and text go in without JSON quoting, and the joined message is then
// sanitized as a whole.
std::string ErrorLogText(const std::string& id, const std::string& text)
{
    return SanitizeUTF8("Job ID " + id + "\r\nAdditional info: " + text);
}

// A count of zero ends the loop, so an exhausted stream gives an empty string. Just the bytes read
// are appended, so short reads and zero bytes in the data come through unchanged.
std::string ReadAll(TStream& stream)
{
    std::string bytes;
    char buffer[4096];
    while (std::size_t count = stream.Read(buffer, sizeof buffer)) {
        bytes.append(buffer, count);
    }
    return bytes;
}

std::shared_ptr<THandlerFactory> MakeTestFactory(const std::shared_ptr<TTestRecorder>& recorder)
{
    auto factory = std::make_shared<THandlerFactory>();
    // T appears in no parameter and cannot be deduced, hence the explicit operator() calls below.
    // Each registered lambda holds its own shared pointer to the recorder, so the factory may
    // outlive the caller's.
    auto add = [&]<class T>(int code) {
        factory->Register(
            code,
            [recorder](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                return std::make_shared<T>(manager, kind, id, recorder);
            });
    };
    add.operator()<TOneShotHandler>(MessageTypeCode("about"));
    add.operator()<TOneShotHandler>(MessageTypeCode("ping"));
    add.operator()<TOpenHandler>(MessageTypeCode("serial"));
    add.operator()<TFailingHandler>(MessageTypeCode("update"));
    add.operator()<TSilentHandler>(MessageTypeCode("tcp"));
    add.operator()<TBinaryReplyHandler>(MessageTypeCode("fonts_list"));
    add.operator()<TJobHandler>(BinaryKindPrintJob);
    add.operator()<TJobHandler>(BinaryKindPrintJobGroup);
    return factory;
}

} // namespace lark::test
