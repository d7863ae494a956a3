// Bluetooth: the RFCOMM client component, the device list and the address text form.
#include "devices/Bluetooth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "devices/detail/LinkThread.h"
#include "devices/detail/LinkTimeouts.h"
#include "platform/BlueZ.h"

namespace lark {

namespace {

// RFCOMM numbers its server channels from 1 to 30; Open rejects anything larger before narrowing
// the number to one byte.
constexpr int kMaxRfcommChannel = 30;
// Set as the socket's send timeout, so a peer that stops reading cannot block the caller of Send
// without end.
constexpr int kSendTimeoutSec = 10;
// A closed connection is only waited on for the stop flag.
constexpr int kEndedPollMs = 100;

} // namespace

// The array holds the least significant byte first, so it is printed from index 5 down: {1, 2, 3,
// 4, 5, 6} gives "06:05:04:03:02:01".
std::string FormatBluetoothAddress(const std::array<std::uint8_t, 6>& bytes)
{
    // Six pairs of digits, five colons and the terminating zero make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[5], bytes[4], bytes[3], bytes[2],
                  bytes[1], bytes[0]);
    return text;
}

// The first group ends up in the highest of the 48 used bits: "00:00:00:00:01:02" gives 0x0102.
// Groups may be a single digit and of either case. Malformed text gives 0, which the all-zero
// address gives too, so callers cannot tell these apart.
std::uint64_t ParseBluetoothAddress(std::string_view text)
{
    std::uint64_t value = 0;
    for (int part = 0; part < 6; ++part) {
        std::string_view digits;
        if (part < 5) {
            const auto colon = text.find(':');
            if (colon == std::string_view::npos)
                return 0;
            digits = text.substr(0, colon);
            text.remove_prefix(colon + 1);
        } else {
            // The last group takes all the remaining text, so a seventh group fails on its colon,
            // which is no hex digit.
            digits = text;
        }
        if (digits.empty())
            return 0;
        unsigned int byte = 0;
        for (const char c : digits) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return 0;
            byte = byte * 16 + static_cast<unsigned int>(digit);
            // Checked after each digit, so a long group cannot overflow: "100" stops at 256, while
            // "0FF" passes as 255.
            if (byte > 255)
                return 0;
        }
        value = (value << 8) | byte;
    }
    return value;
}

// What the read thread shares with the component.
struct TBTDevice::TState
{
    // The thread's own copy of the descriptor, so it never reads FSocket, which Close changes.
    int Fd = -1;
    std::mutex BufferLock;
    std::string Buffer;
};

TBTDevice::TBTDevice() : TBTDevice(CreateRfcommTransport()) { }

TBTDevice::TBTDevice(std::unique_ptr<TRfcommTransport> transport) : FTransport(std::move(transport)) { }

TBTDevice::~TBTDevice()
{
    Close();
}

void TBTDevice::Open()
{
    Close();
    const std::string target = "`" + FAddress + "` Channel `" + std::to_string(FChannel) + "`";
    const int waitMs = detail::ClampTimeout(FTimeout, -1);
    detail::CheckReceiveBufferSize(FReceiveBufferSize);

    FSocket = FTransport->OpenSocket();
    if (FSocket < 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        FSocket = -1;
        throw ELarkError("Could not connect to " + target + " - Error at Socket: " + std::to_string(error));
    }
    // The kernel's channel is one byte: 256 must not become channel 0, another service.
    if (FChannel < 0 || FChannel > kMaxRfcommChannel)
        throw ELarkError("Invalid Address " + target);
    const std::uint64_t address = ParseBluetoothAddress(FAddress);
    if (const int error = FTransport->Connect(FSocket, address, static_cast<std::uint8_t>(FChannel));
        error != 0)
        throw ELarkError("Could not connect to " + target + " - Error at Connect: " + std::to_string(error));

    timeval sendTimeout { kSendTimeoutSec, 0 };
    setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    auto state = std::make_shared<TState>();
    state->Fd = FSocket;
    const std::size_t blockSize = static_cast<std::size_t>(FReceiveBufferSize);
    // The thread shares ownership of the state, so the buffer stays valid for it even after Close
    // has dropped FState. Block size and wait time are copies; changed settings count from the
    // next Open.
    FReadThread = std::make_unique<detail::TLinkThread>(
        [state, blockSize, waitMs, this](detail::TLinkControl& control) {
            std::vector<char> block(blockSize);
            const auto event = [this] {
                if (OnReadData)
                    OnReadData(*this);
            };
            while (!control.MustDie()) {
                // The wake-up descriptor lets Close end a wait without limit at once.
                pollfd wait[2] = { { state->Fd, POLLIN, 0 }, { control.WakeFd(), POLLIN, 0 } };
                const int rc = poll(wait, 2, waitMs);
                if (rc < 0 && errno == EINTR)
                    continue;
                if (rc == 0)
                    continue;
                // A stop request is honoured before the socket is touched, since Close may be
                // about to close it.
                if (rc > 0 && control.MustDie())
                    return;
                // Stays -1 when poll itself failed, which is then handled like an ended
                // connection.
                ssize_t n = -1;
                if (rc > 0) {
                    // Poll may have returned for the wake-up descriptor alone; a blocking recv
                    // would then hang.
                    n = recv(state->Fd, block.data(), block.size(), MSG_DONTWAIT);
                    if (n < 0 && (errno == EINTR || errno == EAGAIN))
                        continue;
                }
                if (n <= 0) {
                    // The connection has ended: stop using the socket, wait to be closed.
                    while (control.Idle(kEndedPollMs)) { }
                    return;
                }
                {
                    // The lock ends with this block, before the event is handed over, so a handler
                    // can call ReadData without waiting on a lock held here.
                    std::lock_guard lock(state->BufferLock);
                    state->Buffer.append(block.data(), static_cast<std::size_t>(n));
                }
                if (!control.HandOver(event))
                    return;
            }
        });
    FState = std::move(state);
}

// The thread is stopped before the descriptor is closed. Received data not yet fetched is dropped
// with the state. Calling it again does nothing, as each step checks or tolerates an already
// cleared member.
void TBTDevice::Close()
{
    if (FReadThread) {
        FReadThread->Stop();
        FReadThread.reset();
    }
    FState.reset();
    if (FSocket >= 0) {
        // A read thread left to end by itself (closed from inside its own event) never touches
        // the descriptor again, so it may be closed and its number reused at once.
        close(FSocket);
        FSocket = -1;
    }
}

std::int32_t TBTDevice::Send(std::string_view bytes)
{
    if (FSocket < 0)
        throw ELarkError("Bluetooth comm is not open.");
    // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which
    // would end the process by default.
    const ssize_t sent = send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0)
        throw ELarkError("Error at Send: " + std::to_string(errno));
    // A partial send is an error as well: if 60 of 100 bytes were taken, the caller gets an
    // exception, though those 60 may still arrive.
    if (static_cast<std::size_t>(sent) < bytes.size())
        throw ELarkError("Error at Send. Not all data was sent. Error: " + std::to_string(errno));
    return 0;
}

// Takes everything received so far and leaves the buffer empty. Block boundaries are lost: "ab"
// and "cd" received separately come back as "abcd". Without a state the result is empty, just as
// when nothing has arrived.
std::string TBTDevice::ReadData()
{
    if (!FState)
        return {};
    std::lock_guard lock(FState->BufferLock);
    return std::exchange(FState->Buffer, {});
}

Json TBTDeviceInfo::ToJSON() const
{
    Json object = Json::object();
    AddNullableStringToJSON(object, "name", Name);
    AddNullableStringToJSON(object, "address", Address);
    AddNullableLongWordToJSON(object, "class", DeviceClass);
    AddNullableBooleanToJSON(object, "connected", Connected);
    AddNullableBooleanToJSON(object, "remembered", Remembered);
    AddNullableBooleanToJSON(object, "authenticated", Authenticated);
    return object;
}

Json TBTDeviceManager::GetDevices() const
{
    Json devices = Json::array();
    for (const auto& found : ListBluezDevices()) {
        TBTDeviceInfo info;
        info.Name.SetValue(found.Name);
        // Written in the one text form, whatever the service's spelling.
        if (const std::uint64_t value = ParseBluetoothAddress(found.Address); value != 0) {
            // Lowest byte first, the order FormatBluetoothAddress expects; "a:b:c:1:2:3" becomes
            // "0A:0B:0C:01:02:03".
            std::array<std::uint8_t, 6> bytes {};
            for (int i = 0; i < 6; ++i)
                bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
            info.Address.SetValue(FormatBluetoothAddress(bytes));
        } else {
            // Text that does not parse is passed on unchanged, so the device still appears in the
            // list.
            info.Address.SetValue(found.Address);
        }
        info.DeviceClass.SetValue(found.Class);
        info.Connected.SetValue(found.Connected);
        // A device that is trusted but not paired counts as remembered, yet not as authenticated.
        info.Remembered.SetValue(found.Paired || found.Trusted);
        info.Authenticated.SetValue(found.Paired);
        devices.push_back(info.ToJSON());
    }
    return devices;
}

bool IsBluetoothApiLoaded()
{
    return BluezAvailable();
}

} // namespace lark
