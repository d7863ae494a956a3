// The base of the device link handlers: the open on its own thread, held messages, replies.
#include "service/DeviceLinkHandler.h"

#include <limits>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Branding.h"
#include "common/Errors.h"
#include "platform/MainThread.h"

namespace lark {

namespace {

// Null stands for both a missing key and data that is not an object. The pointer leads into data,
// so it is valid only while data lives unchanged.
const Json* Member(const Json& data, const char* key)
{
    if (!data.is_object())
        return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

} // namespace

TDeviceLinkHandler::TDeviceLinkHandler(std::shared_ptr<SubscriberManager> manager, std::string id)
    : TSubscriber(std::move(manager), std::move(id))
{
}

TDeviceLinkHandler::~TDeviceLinkHandler()
{
    // The detached open thread shares FOpenState, so the flag still reaches it after this object
    // is gone.
    FOpenState->Cancelled.store(true);
}

void TDeviceLinkHandler::Close()
{
    FOpenState->Cancelled.store(true);
    // The exchange lets one caller through even when two threads close at once, so the base's
    // Close is not repeated.
    if (FClosed.exchange(true))
        return;
    TSubscriber::Close();
}

void TDeviceLinkHandler::CreateForMessage(const Json& data)
{
    TSubscriber::CreateForMessage(data);
    // Thrown failures of the start phase are answered by the base at ErrorLevel and close.
    if (IsQuillonProduct())
        throw ELarkError("Feature not supported by Quillon");
    // Set last, so a request refused above never starts taking messages.
    OnData = [this](const TSubscriberData& message, int kind) { TakeMessage(message, kind); };
}

void TDeviceLinkHandler::TakeMessage(const TSubscriberData& data, int kind)
{
    if (kind != 1 || !data.Value || Closed())
        return;
    if (FOpened) {
        DataReceived(*data.Value);
        return;
    }
    // Before the link is open a close acts at once instead of queueing behind held messages;
    // {"close": false} is held like other messages.
    bool close = false;
    if (ReadBool(*data.Value, "close", close) && close) {
        Close();
        return;
    }
    if (FHeld.size() < MaxHeldMessages)
        FHeld.push_back(*data.Value);
}

void TDeviceLinkHandler::StartOpen(TOpenStep open, std::function<void()> opened)
{
    // A weak pointer, so that a slow open does not keep the handler alive after its connection has
    // let it go.
    std::weak_ptr<Subscriber> handler = weak_from_this();
    std::thread([handler, state = FOpenState, open = std::move(open), opened = std::move(opened)]() mutable {
        std::string error;
        bool failed = false;
        try {
            open(state->Cancelled);
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        } catch (...) {
            failed = true;
            error = "Unknown error";
        }
        // From here on the link belongs to the GUI thread alone.
        open = nullptr;
        // opened may hold the link: when the request has ended it is freed with this work.
        MainThread::Post([handler, state, failed, error = std::move(error), opened = std::move(opened)] {
            // Catches a Close or destruction that came while the step ran or while this work
            // waited in the queue; an error of the cancelled open is then not reported either.
            if (state->Cancelled.load())
                return;
            // Gone with its connection: the link goes with this work.
            const auto self = std::static_pointer_cast<TDeviceLinkHandler>(handler.lock());
            if (self)
                self->OpenFinished(failed ? &error : nullptr, opened);
        });
    }).detach(); // it holds nothing of the handler, and a cancelled open ends on its own
}

void TDeviceLinkHandler::OpenFinished(const std::string* error, const std::function<void()>& opened)
{
    if (Closed())
        return;
    if (error) {
        Fail(*error);
        return;
    }
    // Set before opened runs, so LinkOpen() already holds inside it. If opened throws, Answering
    // closes the request and the loop below stops at its first test.
    FOpened = true;
    Answering(opened);
    // FHeld is emptied first, so the loop walks a local list that no handler can change under it.
    std::vector<Json> held = std::exchange(FHeld, {});
    for (const Json& message : held) {
        if (Closed())
            return;
        Answering([&] { DataReceived(message); });
    }
}

void TDeviceLinkHandler::SendDeviceData(std::string_view bytes)
{
    SendJSON(Json { { "data", SanitizeUTF8(bytes) } }, false);
}

void TDeviceLinkHandler::PassOn(const Json& data, const std::function<std::int32_t(const std::string&)>& send)
{
    // Close wins over data in the same message: {"close": true, "data": "x"} sends nothing to the
    // device.
    bool close = false;
    if (ReadBool(data, "close", close) && close) {
        Close();
        return;
    }
    const std::string text = ReadString(data, "data", "");
    if (text.empty())
        return;
    // A result of 5 is answered with "Could not send data. Error code: 5", and the request ends.
    if (const std::int32_t code = send(text); code != 0)
        Fail("Could not send data. Error code: " + std::to_string(code));
}

void TDeviceLinkHandler::Fail(const std::string& text)
{
    if (Closed())
        return;
    // The error must go out before Close, after which nothing may be sent.
    SendError(text, 2);
    Close();
}

void TDeviceLinkHandler::Answering(const std::function<void()>& fn) noexcept
{
    try {
        fn();
    } catch (const std::exception& e) {
        // Fail can throw too, and an exception leaving this noexcept method would terminate the
        // program, so it is reported instead.
        try {
            Fail(e.what());
        } catch (const std::exception& inner) {
            MainThread::ReportError(inner.what());
        }
    } catch (...) {
        try {
            Fail("Unknown error");
        } catch (...) {
            MainThread::ReportError("A failed device link could not be answered");
        }
    }
}

std::int32_t TDeviceLinkHandler::ReadInt(const Json& data, const char* key, std::int32_t fallback)
{
    const Json* value = Member(data, key);
    if (!value)
        return fallback;
    constexpr auto Min = std::numeric_limits<std::int32_t>::min();
    constexpr auto Max = std::numeric_limits<std::int32_t>::max();
    // Unsigned is tested first because is_number_integer also holds for unsigned values:
    // 18446744073709551615 read as a signed 64-bit number would become -1 and pass the range test.
    // Here it gives the fallback, as does 2147483648.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(Max) ? static_cast<std::int32_t>(n) : fallback;
    }
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        return n >= Min && n <= Max ? static_cast<std::int32_t>(n) : fallback;
    }
    return fallback;
}

std::string TDeviceLinkHandler::ReadString(const Json& data, const char* key, const std::string& fallback)
{
    const Json* value = Member(data, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool TDeviceLinkHandler::ReadBool(const Json& data, const char* key, bool& value)
{
    const Json* member = Member(data, key);
    if (!member || !member->is_boolean())
        return false;
    // Written only on success; otherwise the caller's value stays, which is why callers set it
    // beforehand.
    value = member->get<bool>();
    return true;
}

} // namespace lark
