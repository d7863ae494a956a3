// BlueZ: RFCOMM sockets and the device list over sd-bus.
#include "platform/BlueZ.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

namespace lark {

namespace {

// Opens and connects kernel RFCOMM sockets, and asks the system bus whether BlueZ is there and
// which devices it knows. Each query opens a bus connection of its own and closes it on return, so
// queries share no state. The device list comes from one GetManagedObjects reply, which nested
// readers walk level by level: objects, their interfaces, then the properties of a device. The
// readers hand back sd-bus return codes, negative on failure, and the public queries turn those
// into false or an empty list.
constexpr std::uint64_t kBusTimeoutUsec = 5ULL * 1000 * 1000;

class TKernelRfcomm final : public TRfcommTransport
{
public:
    int OpenSocket() override { return socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM); }

    int Connect(int fd, std::uint64_t address, std::uint8_t channel) override
    {
        // Address 0x001122334455 ends up as b[0] = 0x55 through b[5] = 0x00; bits above the low 48
        // are dropped by the cast.
        sockaddr_rc target {};
        target.rc_family = AF_BLUETOOTH;
        // bdaddr_t holds the least significant byte first.
        for (int i = 0; i < 6; ++i)
            target.rc_bdaddr.b[i] = static_cast<std::uint8_t>(address >> (8 * i));
        target.rc_channel = channel;
        // A failed connect leaves fd open: it belongs to the caller, who must close it.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
            return errno;
        return 0;
    }
};

struct TBusDeleter
{
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct TMessageDeleter
{
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using TBus = std::unique_ptr<sd_bus, TBusDeleter>;
using TMessage = std::unique_ptr<sd_bus_message, TMessageDeleter>;

TBus OpenSystemBus()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return {};
    // Owned from here on, so each later return closes the connection.
    TBus owned(bus);
    // The limit is in microseconds: 5 * 1000 * 1000 is 5 seconds per method call on this
    // connection. Without it the longer library default would apply and a silent service would
    // hold up the caller.
    sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
    return owned;
}

// Reads a variant holding one basic value of the given type into out; a variant of another type
// is skipped and leaves out as it is.
template<class T>
int ReadVariant(sd_bus_message* m, char type, T& out)
{
    char found = 0;
    const char* contents = nullptr;
    int rc = sd_bus_message_peek_type(m, &found, &contents);
    if (rc < 0)
        return rc;
    // contents is the signature inside the variant and must be exactly the one wanted character:
    // for type 's', "s" is read, while "u" and "as" are skipped. The skip consumes the whole
    // variant, so the caller can still leave the dictionary entry around it.
    if (found != SD_BUS_TYPE_VARIANT || !contents || contents[0] != type || contents[1] != '\0')
        return sd_bus_message_skip(m, "v");
    if ((rc = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0)
        return rc;
    if constexpr (std::is_same_v<T, std::string>) {
        // sd-bus hands out a pointer into the message; the assignment to out copies the text so
        // that it outlives the reply.
        const char* text = nullptr;
        if ((rc = sd_bus_message_read_basic(m, type, &text)) < 0)
            return rc;
        out = text ? text : "";
    } else if constexpr (std::is_same_v<T, bool>) {
        // sd-bus stores a D-Bus boolean as an int, so reading straight into a bool would write
        // past it.
        int value = 0;
        if ((rc = sd_bus_message_read_basic(m, type, &value)) < 0)
            return rc;
        out = value != 0;
    } else {
        if ((rc = sd_bus_message_read_basic(m, type, &out)) < 0)
            return rc;
    }
    return sd_bus_message_exit_container(m);
}

// One property of org.bluez.Device1; those not used are skipped.
int ReadDeviceProperty(sd_bus_message* m, const char* name, TBluezDevice& device)
{
    if (std::strcmp(name, "Name") == 0)
        return ReadVariant(m, 's', device.Name);
    if (std::strcmp(name, "Address") == 0)
        return ReadVariant(m, 's', device.Address);
    if (std::strcmp(name, "Class") == 0)
        return ReadVariant(m, 'u', device.Class);
    if (std::strcmp(name, "Connected") == 0)
        return ReadVariant(m, 'b', device.Connected);
    if (std::strcmp(name, "Paired") == 0)
        return ReadVariant(m, 'b', device.Paired);
    if (std::strcmp(name, "Trusted") == 0)
        return ReadVariant(m, 'b', device.Trusted);
    return sd_bus_message_skip(m, "v");
}

// a{sv} of org.bluez.Device1.
int ReadDeviceProperties(sd_bus_message* m, TBluezDevice& device)
{
    int rc = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (rc < 0)
        return rc;
    // Entering returns a positive value for an entry, 0 at the end of the array and a negative
    // value on error, hence the check after the loop. An entry must be read completely and left
    // before the next one can be entered.
    while ((rc = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* name = nullptr;
        if ((rc = sd_bus_message_read_basic(m, 's', &name)) < 0)
            return rc;
        if ((rc = ReadDeviceProperty(m, name, device)) < 0)
            return rc;
        if ((rc = sd_bus_message_exit_container(m)) < 0)
            return rc;
    }
    if (rc < 0)
        return rc;
    return sd_bus_message_exit_container(m);
}

// The reply of GetManagedObjects: a{oa{sa{sv}}}.
int ReadManagedObjects(sd_bus_message* m, std::vector<TBluezDevice>& devices)
{
    int rc = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
    if (rc < 0)
        return rc;
    while ((rc = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((rc = sd_bus_message_read_basic(m, 'o', &path)) < 0)
            return rc;
        if ((rc = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}")) < 0)
            return rc;
        while ((rc = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
            const char* interface = nullptr;
            if ((rc = sd_bus_message_read_basic(m, 's', &interface)) < 0)
                return rc;
            if (std::strcmp(interface, "org.bluez.Device1") == 0) {
                TBluezDevice device;
                device.Path = path;
                if ((rc = ReadDeviceProperties(m, device)) < 0)
                    return rc;
                // Added only once its properties have been read without error; objects that lack
                // this interface add nothing to the list.
                devices.push_back(std::move(device));
            } else if ((rc = sd_bus_message_skip(m, "a{sv}")) < 0) {
                return rc;
            }
            if ((rc = sd_bus_message_exit_container(m)) < 0)
                return rc;
        }
        if (rc < 0)
            return rc;
        // Two levels close here, innermost first: the array of interfaces, then the dictionary
        // entry of the object.
        if ((rc = sd_bus_message_exit_container(m)) < 0 || (rc = sd_bus_message_exit_container(m)) < 0)
            return rc;
    }
    if (rc < 0)
        return rc;
    return sd_bus_message_exit_container(m);
}

} // namespace

std::unique_ptr<TRfcommTransport> CreateRfcommTransport()
{
    return std::make_unique<TKernelRfcomm>();
}

bool BluezAvailable()
{
    TBus bus = OpenSystemBus();
    if (!bus)
        return false;
    sd_bus_error error {}; // all null, as SD_BUS_ERROR_NULL (a C compound literal)
    sd_bus_message* reply = nullptr;
    // Asks the bus daemon rather than BlueZ itself, so the check does not start the service when
    // it is not running.
    const int rc
        = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", "org.bluez");
    // Released before rc is tested, so that the failure path frees it too.
    sd_bus_error_free(&error);
    if (rc < 0)
        return false;
    TMessage owned(reply);
    int hasOwner = 0;
    return sd_bus_message_read_basic(reply, 'b', &hasOwner) >= 0 && hasOwner != 0;
}

std::vector<TBluezDevice> ListBluezDevices()
{
    std::vector<TBluezDevice> devices;
    TBus bus = OpenSystemBus();
    if (!bus)
        return devices;
    sd_bus_error error {}; // all null, as SD_BUS_ERROR_NULL (a C compound literal)
    sd_bus_message* reply = nullptr;
    const int rc = sd_bus_call_method(bus.get(), "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                      "GetManagedObjects", &error, &reply, "");
    sd_bus_error_free(&error);
    if (rc < 0)
        return devices;
    TMessage owned(reply);
    // An error halfway through drops the devices gathered so far: the caller gets the complete
    // list or an empty one.
    if (ReadManagedObjects(reply, devices) < 0)
        return {};
    // The reply promises no order, so sorting by path keeps the list steady between calls.
    std::sort(devices.begin(), devices.end(),
              [](const TBluezDevice& a, const TBluezDevice& b) { return a.Path < b.Path; });
    return devices;
}

} // namespace lark
