// Handler classes for the router tests, registered for a few type codes by MakeTestFactory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/HandlerFactory.h"
#include "service/Subscriber.h"

namespace lark {
class TStream;
}

namespace lark::test {

// What the test handlers did, shared by the handlers of one test. Thread-safe.
class TTestRecorder
{
public:
    // Serial number of a new handler.
    int Constructed();
    void Destroyed(int serial);
    // The watchers a handler got from its accessors.
    void SawWatchers(const TWatchers& watchers);

    int Constructions() const;
    // How often each handler (by serial) was destroyed.
    std::vector<int> Destructions() const;
    // Handlers constructed and not yet destroyed.
    int Alive() const;
    // The threads the handlers were destroyed on.
    std::vector<std::thread::id> DestroyedOn() const;
    // The watchers a handler last got: in its start phase, or for a "watchers" command.
    TWatchers LastWatchers() const;

private:
    mutable std::mutex FLock;
    std::vector<int> FDestructions;
    std::vector<std::thread::id> FDestroyedOn;
    TWatchers FLastWatchers;
};

// The common base: counts construction and destruction, records the watchers it gets at start.
class TTestHandler : public TSubscriber
{
public:
    TTestHandler(std::shared_ptr<SubscriberManager> manager,
                 int kind,
                 std::string id,
                 std::shared_ptr<TTestRecorder> recorder);
    ~TTestHandler() override;

    void CreateForJob(TCorFileStream& window) override;
    void CreateForMessage(const Json& data) override;

protected:
    // Asks the accessors now and records what they give.
    void RecordWatchers();

    const int FKind;
    const std::shared_ptr<TTestRecorder> FRecorder;
    const int FSerial;
};

// One-shot: replies { "received" : <data> } and closes.
class TOneShotHandler : public TTestHandler
{
public:
    using TTestHandler::TTestHandler;
    void CreateForMessage(const Json& data) override;
};

// Stays open: replies { "opened" : <data> }; later messages are commands (RunCommand).
class TOpenHandler : public TTestHandler
{
public:
    using TTestHandler::TTestHandler;
    void CreateForMessage(const Json& data) override;

protected:
    // A binary frame is answered { "received" : 0, "body" : <body> }. Text: an object with
    // "throw": text throws ELarkError(text); "error": text with "level" (default 1)
    // calls SendError; "binary": text sends the text's bytes; "decrypt": text replies
    // { "plain" : Decrypt(text) }; "watchers": true records the watchers the accessors give now
    // and replies { "watchers" : true }; anything else is echoed as
    // { "kind" : <kind>, "data" : <data> }. Then "close": true closes.
    void RunCommand(const TSubscriberData& data, int kind);
};

// Replies { "step" : "before failure" }, then fails its start with "Could not start".
class TFailingHandler : public TTestHandler
{
public:
    using TTestHandler::TTestHandler;
    void CreateForMessage(const Json& data) override;
};

// Stays open without a reply and without OnData.
class TSilentHandler : public TTestHandler
{
public:
    using TTestHandler::TTestHandler;
    void CreateForMessage(const Json& data) override;
};

// One-shot: replies with what the probe returns for the handler's router, reached through the
// SubscriberManager interface the way every product handler reaches it, and closes.
class TProbeHandler : public TTestHandler
{
public:
    using TProbe = std::function<Json(SubscriberManager& manager)>;

    TProbeHandler(std::shared_ptr<SubscriberManager> manager,
                  int kind,
                  std::string id,
                  std::shared_ptr<TTestRecorder> recorder,
                  TProbe probe);
    void CreateForMessage(const Json& data) override;

private:
    const TProbe FProbe;
};

// Registers a TProbeHandler for the code.
void RegisterProbe(THandlerFactory& factory,
                   int code,
                   const std::shared_ptr<TTestRecorder>& recorder,
                   TProbeHandler::TProbe probe);

// Sends the binary reply "payload" and closes.
class TBinaryReplyHandler : public TTestHandler
{
public:
    using TTestHandler::TTestHandler;
    void CreateForMessage(const Json& data) override;
};

// Binary requests: reads its whole window during the start phase and replies
// { "kind" : <kind>, "body" : <body> }; closes when the body is "close", else stays open. Later
// frames are answered { "received" : 0, "body" : <body> }, later text messages as TOpenHandler
// echoes them.
class TJobHandler : public TTestHandler
{
public:
    using TTestHandler::TTestHandler;
    void CreateForJob(TCorFileStream& window) override;
};

// The reply envelopes as the page receives them; dataText is the value's JSON text form.
std::string MessageText(const std::string& id, const std::string& dataText);
std::string LastText(const std::string& id);
std::string ErrorText(const std::string& id, const std::string& text);
// The event-log message of an error reply.
std::string ErrorLogText(const std::string& id, const std::string& text);

// Reads a stream from its position to its end.
std::string ReadAll(TStream& stream);

// Codes: 3 "about" and 8 "ping" one-shot, 10 "serial" open, 4 "update" failing, 25 "tcp" silent,
// 9 "fonts_list" binary reply, kinds 0 and 1 job handlers. Nothing else is registered.
std::shared_ptr<THandlerFactory> MakeTestFactory(const std::shared_ptr<TTestRecorder>& recorder);

} // namespace lark::test
