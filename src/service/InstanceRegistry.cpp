// The list of the instances that run on this machine.
#include "service/InstanceRegistry.h"

#include <nlohmann/json.hpp>

#include "common/CorUtils.h"

namespace lark {

namespace {

constexpr char RegistrationMarker[] = "/setLARKInstance?";

} // namespace

bool ParseInstanceRegistration(const std::string& requestPath, std::string& user, std::int32_t& port)
{
    const auto marker = requestPath.find(RegistrationMarker);
    if (marker == std::string::npos)
        return false;
    // The array's size includes the terminating zero, hence the minus 1.
    const std::string items = requestPath.substr(marker + sizeof RegistrationMarker - 1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty items are kept, so positions stay fixed: "a&&b" gives three items, and an empty text
    // gives one.
    while (true) {
        const auto amp = items.find('&', start);
        parts.push_back(items.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    // The first 5 characters are skipped unread, and something must follow them:
    // "user=ann&port=8081" gives "ann" and 8081, while "user=&port=8081" is rejected.
    if (parts.size() < 2 || parts[0].size() <= 5 || parts[1].size() <= 5)
        return false;
    std::int64_t value = 0;
    if (!ParseDecimalDigits(std::string_view(parts[1]).substr(5), value) || value < 1 || value > 65535)
        return false;
    // The outputs are written only after every check has passed, so a failed parse leaves the
    // caller's values alone.
    user = parts[0].substr(5);
    port = static_cast<std::int32_t>(value);
    return true;
}

void TInstanceRegistry::SetInstance(const std::string& user, std::int32_t port)
{
    // Search and append happen under one lock, so two registrations of a new user cannot both add
    // an entry.
    std::lock_guard lock(FLock);
    for (auto& entry : FInstances) {
        if (entry.first == user) {
            entry.second = port;
            return;
        }
    }
    FInstances.emplace_back(user, port);
}

Json TInstanceRegistry::GetInstancesJSON() const
{
    Json instances = Json::array();
    std::lock_guard lock(FLock);
    for (const auto& [user, port] : FInstances)
        instances.push_back(Json { { "user", user }, { "port", port } });
    return Json { { "instances", std::move(instances) } };
}

} // namespace lark
