// A connection for router tests: records every frame sent, in order, and delivers test messages
// to its listener the way the server does (GUI thread, one at a time, the binary message emptied
// right after the call).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Stream.h"
#include "service/Connection.h"

namespace lark::test {

struct TFrame
{
    bool Binary = false;
    std::string Data; // the text, or the binary message's bytes

    bool operator==(const TFrame&) const = default;
};

// A frame as test tables write it: the text, or "binary:" followed by the bytes.
inline std::string Describe(const TFrame& frame)
{
    return frame.Binary ? "binary:" + frame.Data : frame.Data;
}

class TFakeConnection : public Connection
{
public:
    explicit TFakeConnection(std::string origin = "https://example.test") : FOrigin(std::move(origin)) { }

    void SendText(std::string text) override { Record(TFrame { false, std::move(text) }); }
    void SendBinary(std::vector<std::uint8_t> bytes) override
    {
        Record(TFrame { true, std::string(bytes.begin(), bytes.end()) });
    }
    std::string Origin() const override { return FOrigin; }
    void SetListener(std::shared_ptr<ConnectionListener> listener) override
    {
        FListener = std::move(listener);
    }

    // Test side, GUI thread.
    void DeliverText(const std::string& text)
    {
        if (FListener) {
            FListener->OnTextMessage(text);
        }
    }
    void DeliverBinary(const std::string& bytes)
    {
        TMemoryStream message(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        if (FListener) {
            FListener->OnBinaryMessage(message);
        }
        message.Clear(); // the server reuses its buffer: nothing may read it after the call
    }
    // Closes the connection first, so that a send the router still attempts shows up as dropped.
    void End()
    {
        {
            std::lock_guard lock(FLock);
            FClosed = true;
        }
        if (auto listener = std::move(FListener)) {
            listener->OnConnectionEnded();
        }
    }

    std::vector<TFrame> Frames() const
    {
        std::lock_guard lock(FLock);
        return FFrames;
    }
    std::vector<TFrame> TakeFrames()
    {
        std::lock_guard lock(FLock);
        return std::exchange(FFrames, {});
    }
    // Sends attempted after End.
    int DroppedSends() const
    {
        std::lock_guard lock(FLock);
        return FDropped;
    }
    // True when two sends were ever inside the connection at the same time: the router must
    // serialise them.
    bool SawConcurrentSends() const { return FSawConcurrent.load(); }

private:
    void Record(TFrame frame)
    {
        if (FInside.fetch_add(1) != 0) {
            FSawConcurrent.store(true);
        }
        std::this_thread::yield(); // widens the window in which an unserialised send would overlap
        {
            std::lock_guard lock(FLock);
            if (FClosed) {
                ++FDropped;
            } else {
                FFrames.push_back(std::move(frame));
            }
        }
        FInside.fetch_sub(1);
    }

    const std::string FOrigin;
    std::shared_ptr<ConnectionListener> FListener;
    mutable std::mutex FLock;
    std::vector<TFrame> FFrames;
    bool FClosed = false;
    int FDropped = 0;
    std::atomic<int> FInside { 0 };
    std::atomic<bool> FSawConcurrent { false };
};

} // namespace lark::test
