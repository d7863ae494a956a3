// A serial back end for the tests: records what the component asks of it and plays modem lines
// and waiting data, which ptys cannot show.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/SerialPort.h"

namespace lark::test {

// Test double for a serial back end: it opens no device and writes what the component asks for
// into a log that the test owns. Calls flow from the component through the overridden methods into
// the log, while modem lines and waiting data flow the other way, set by the test and read by the
// back end. The log is held by reference, so it must outlive the back end.
struct TFakeSerialLog
{
    std::atomic<bool> Dsr { false }, Cts { false };
    bool Dtr = false, Rts = false;
    int Configs = 0;
    // Starts at 1 because 0 is a real value here: a component whose speed was not set passes 0,
    // and only a different start shows that it arrived.
    std::uint32_t Baud = 1;
    int Bits = 0;
    char Parity = '?';
    int Stop = -1;
    bool SoftFlow = false, HardFlow = false;
    std::atomic<bool> DataWaiting { false };
    std::atomic<int> DataReported { 0 }; // WaitingData calls that answered swData
};

class TFakeSerial final : public TSerialBackend
{
public:
    explicit TFakeSerial(TFakeSerialLog& log) : FLog(log) { }
    void Connect(const std::string& name) override
    {
        FName = name;
        // The one name that fails to open. Any other name, even an empty one, gives a valid
        // handle.
        FOpen = name != "missing";
    }
    bool HandleValid() const override { return FOpen; }
    std::string Device() const override { return FName; }
    void Config(std::uint32_t baud, int bits, char parity, int stop, bool softFlow, bool hardFlow) override
    {
        ++FLog.Configs;
        FLog.Baud = baud;
        FLog.Bits = bits;
        FLog.Parity = parity;
        FLog.Stop = stop;
        FLog.SoftFlow = softFlow;
        FLog.HardFlow = hardFlow;
    }
    void Flush() override { }
    void CloseSocket() override { FOpen = false; }
    std::string RecvTerminated(std::string_view) override { return {}; }
    std::string RecvPacket() override { return {}; }
    std::size_t SendBuffer(const void*, std::size_t count) override { return count; }
    bool DSR() override { return FLog.Dsr; }
    bool CTS() override { return FLog.Cts; }
    void SetDTR(bool on) override { FLog.Dtr = on; }
    void SetRTS(bool on) override { FLog.Rts = on; }
    TSerialWait WaitingData(int timeoutMs) override
    {
        // The flag is not cleared here, so each call reports data until the test resets it.
        if (FLog.DataWaiting) {
            ++FLog.DataReported;
            return TSerialWait::swData;
        }
        // Sleeps at most 5 ms whatever the time-out, so a polling loop neither spins nor holds up
        // a test.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
        return TSerialWait::swNothing;
    }
    int LastError() const override { return 0; }
    void SetStatusHook(TStatusHook) override { }

private:
    TFakeSerialLog& FLog;
    std::string FName;
    bool FOpen = false;
};

} // namespace lark::test
