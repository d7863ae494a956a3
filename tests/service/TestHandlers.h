// Handler classes for the router tests, registered for a few type codes by MakeTestFactory.
#pragma once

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
    struct TWatchers
    {
        TPrintJobsWatcher* PrintJobs = nullptr;
        TPrintersWatcher* Printers = nullptr;
        TScannersWatcher* Scanners = nullptr;
    };

    // Serial number of a new handler.
    int Constructed();
    void Destroyed(int serial);
    void Started(const TWatchers& watchers);

    int Constructions() const;
    // How often each handler (by serial) was destroyed.
    std::vector<int> Destructions() const;
    // Handlers constructed and not yet destroyed.
    int Alive() const;
    // The threads the handlers were destroyed on.
    std::vector<std::thread::id> DestroyedOn() const;
    // The watchers the last started handler got from its start phase.
    TWatchers LastWatchers() const;

private:
    mutable std::mutex FLock;
    std::vector<int> FDestructions;
    std::vector<std::thread::id> FDestroyedOn;
    TWatchers FLastWatchers;
};

// The common base: counts construction and destruction, records the watchers it got.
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
    // { "plain" : Decrypt(text) }; anything else is echoed as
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
