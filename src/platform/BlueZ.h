// Bluetooth through BlueZ: the RFCOMM socket transport and the devices the system knows, read
// over BlueZ's D-Bus API on the system bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lark {

// Creates and connects the socket of one RFCOMM link. Behind an interface so the link's logic
// can run over a socketpair in tests. Called on the GUI thread.
class TRfcommTransport
{
public:
    virtual ~TRfcommTransport() = default;
    // A new stream socket; -1 with errno set on failure (EAFNOSUPPORT without a Bluetooth stack).
    // The caller owns the descriptor.
    virtual int OpenSocket() = 0;
    // Connects fd to channel of the device at address (48 bits; the first pair of its text is
    // the most significant byte). Returns 0 or an errno value. Blocks until the device answers
    // or the kernel gives up.
    virtual int Connect(int fd, std::uint64_t address, std::uint8_t channel) = 0;
};

// The kernel's RFCOMM sockets.
std::unique_ptr<TRfcommTransport> CreateRfcommTransport();

// One device object of BlueZ (org.bluez.Device1); absent properties are false, 0 or "".
struct TBluezDevice
{
    std::string Path;
    std::string Name;
    std::string Address;
    std::uint32_t Class = 0;
    bool Connected = false;
    bool Paired = false;
    bool Trusted = false;
};

// True when org.bluez answers on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
bool BluezAvailable();
// The devices BlueZ knows (no new inquiry), ordered by object path. Empty without a system bus,
// without org.bluez or on any D-Bus failure; never throws. Blocks for at most a few seconds.
std::vector<TBluezDevice> ListBluezDevices();

} // namespace lark
