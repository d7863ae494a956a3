// Bluetooth: the RFCOMM client component, the list of known devices and the address text form
// "XX:XX:XX:XX:XX:XX" (upper-case, most significant byte first).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/JsonText.h"
#include "common/Nullable.h"

namespace lark {

class TRfcommTransport;
namespace detail {
class TLinkThread;
}

// bytes: least significant first.
std::string FormatBluetoothAddress(const std::array<std::uint8_t, 6>& bytes);
// The 48-bit value of a text of six ":"-separated hexadecimal parts (any number of digits, each
// at most 255; the sixth part is the rest of the text); 0 for anything else. Never throws.
std::uint64_t ParseBluetoothAddress(std::string_view text);

// An RFCOMM connection to a device's channel. Every method is for the GUI thread.
class TBTDevice
{
public:
    using TNotifyEvent = std::function<void(TBTDevice& sender)>;

    // With the kernel's RFCOMM sockets.
    TBTDevice();
    explicit TBTDevice(std::unique_ptr<TRfcommTransport> transport);
    // Close().
    ~TBTDevice();
    TBTDevice(const TBTDevice&) = delete;
    TBTDevice& operator=(const TBTDevice&) = delete;

    // The socket's descriptor; -1 when no connection is open.
    int Socket() const { return FSocket; }
    const std::string& Address() const { return FAddress; }
    // The settings take effect at the next Open.
    void SetAddress(std::string value) { FAddress = std::move(value); }
    std::int32_t Channel() const { return FChannel; }
    void SetChannel(std::int32_t value) { FChannel = value; }
    // The read thread's wait for data in milliseconds; -1 waits without limit, 0 waits 10 ms;
    // Open refuses values below -1.
    std::int32_t Timeout() const { return FTimeout; }
    void SetTimeout(std::int32_t value) { FTimeout = value; }
    // Bytes per receive; Open refuses values below 1.
    std::int32_t ReceiveBufferSize() const { return FReceiveBufferSize; }
    void SetReceiveBufferSize(std::int32_t value) { FReceiveBufferSize = value; }

    // Raised on the GUI thread after each receive that got data; take it with ReadData.
    TNotifyEvent OnReadData;

    // Connects (blocking until the device answers or the kernel gives up). Throws ELarkError:
    //   "Could not connect to `A` Channel `C` - Error at Socket: n"   (no socket; n: errno)
    //   "Invalid Address `A` Channel `C`"                              (channel outside 0..30)
    //   "Could not connect to `A` Channel `C` - Error at Connect: n"
    // After a failure the socket, when there is one, stays until Close.
    void Open();
    // Stops the read thread and closes the socket; any state, also twice. Never waits for the GUI
    // thread, and returns at once also with Timeout -1.
    void Close();
    // Sends all bytes in one call; returns 0. Throws "Bluetooth comm is not open.",
    // "Error at Send: n" or "Error at Send. Not all data was sent. Error: n" (a device that takes
    // nothing for 10 s gives the latter).
    std::int32_t Send(std::string_view bytes);
    // Send of the text's UTF-8 bytes.
    std::int32_t SendString(const std::string& text) { return Send(text); }
    // Everything received and not yet taken.
    std::string ReadData();

private:
    struct TState;
    std::unique_ptr<TRfcommTransport> FTransport;
    int FSocket = -1;
    std::string FAddress;
    std::int32_t FChannel = 0;
    std::int32_t FTimeout = 0;
    std::int32_t FReceiveBufferSize = 0;
    std::shared_ptr<TState> FState;
    std::unique_ptr<detail::TLinkThread> FReadThread;
};

// One known device.
class TBTDeviceInfo
{
public:
    TNullableString Name;
    TNullableString Address;
    TNullableLongWord DeviceClass;
    TNullableBoolean Connected;
    TNullableBoolean Remembered;
    TNullableBoolean Authenticated;

    // { "name", "address", "class", "connected", "remembered", "authenticated" }; null when empty.
    Json ToJSON() const;
};

class TBTDeviceManager
{
public:
    // The devices the system's Bluetooth service knows, as an array of TBTDeviceInfo objects;
    // [] when there is no Bluetooth service. GUI thread; blocks for at most a few seconds.
    Json GetDevices() const;
};

// True when the system's Bluetooth service (BlueZ on the system bus) answers.
bool IsBluetoothApiLoaded();

} // namespace lark
