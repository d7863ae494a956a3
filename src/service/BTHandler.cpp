// The Bluetooth link handler.
#include "service/BTHandler.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "devices/Bluetooth.h"
#include "platform/BlueZ.h"
#include "platform/SitePermissions.h"

namespace lark {

namespace {

// Thrown when a request value is missing or out of range; an address on which the page has no say
// gets its own text further down.
const char* const ParametersError = "Bluetooth Comm required parameters were not specified or are invalid";

// The lists match a device address only in its upper-case form, while pages and lists may
// write it in either case.
std::string UpperCaseAscii(std::string text)
{
    // Byte by byte and for ASCII alone, so the locale plays no part: 'a' (97) becomes 'A' (65),
    // while digits and ':' stay as they are.
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

TBTHandler::TBTHandler(std::shared_ptr<SubscriberManager> manager,
                       int,
                       std::string id,
                       TTransportFactory createTransport)
    : TDeviceLinkHandler(std::move(manager), std::move(id)), CreateTransport(std::move(createTransport))
{
}

TBTHandler::~TBTHandler()
{
    // Device stays null until a connect has succeeded. The callback holds a raw this, so it is
    // cleared before Close, or a late receive could reach a handler that is being destroyed.
    if (Device) {
        Device->OnReadData = nullptr;
        Device->Close();
    }
}

void TBTHandler::CreateForMessage(const Json& data)
{
    TDeviceLinkHandler::CreateForMessage(data);
    const std::int32_t channel = ReadInt(data, "channel", 1);
    const std::string address = ReadString(data, "address", "");
    const std::int32_t timeout = ReadInt(data, "timeout", 1000);
    const std::int32_t receiveBufferSize = ReadInt(data, "receive_buffer_size", 1024);
    // Channel 0 and a timeout of -1 pass; the buffer needs at least one byte.
    if (channel < 0 || address.empty() || timeout < -1 || receiveBufferSize < 1
        || receiveBufferSize > MaxReceiveBufferSize)
        throw ELarkError(ParametersError);

    if (CheckSitePermission(UpperCaseAscii(address)) != SiteAllowed)
        throw ELarkError("Cannot connect to Bluetooth device (" + address
                         + ") because it's not in the allow list.");

    auto device
        = CreateTransport ? std::make_shared<TBTDevice>(CreateTransport()) : std::make_shared<TBTDevice>();
    device->SetReceiveBufferSize(receiveBufferSize);
    device->SetAddress(address);
    device->SetChannel(channel);
    device->SetTimeout(timeout);
    // The connect step captures the device but not the handler, so its shared pointer keeps the
    // device alive while Open runs.
    StartOpen([device](const std::atomic<bool>&) { device->Open(); },
              [this, device] {
                  Device = device;
                  Device->OnReadData = [this](TBTDevice&) { Answering([this] { SocketDataReceived(); }); };
                  // Sent ahead of the first read, so that the page gets its answer before any
                  // device data.
                  SendJSON(Json { { "result", "Connected" } }, false);
                  // What the device sent before the page knew of the connection.
                  SocketDataReceived();
              });
}

void TBTHandler::DataReceived(const Json& data)
{
    PassOn(data, [this](const std::string& text) { return Device->SendString(text); });
}

void TBTHandler::SocketDataReceived()
{
    // An empty read is normal here: this runs after the connect as well as on receive, and an
    // earlier call may have taken the bytes.
    const std::string bytes = Device->ReadData();
    if (!bytes.empty() && !Closed())
        SendDeviceData(bytes);
}

} // namespace lark
