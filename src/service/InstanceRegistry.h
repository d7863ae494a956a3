// The instances of the service that run on this machine, one port per user: the instance on the
// default port keeps the list, and an instance that had to take another port registers there with
// a plain GET "/setLARKInstance?user=<name>&port=<port>".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/JsonText.h"

namespace lark {

// The items of an instance registration's request path, taken by position: the text after
// "/setLARKInstance?" is split at "&"; the user is the first item without its first 5 characters,
// the port the second without its first 5, as a decimal number 1..65535. False when the path is no
// registration or does not parse.
bool ParseInstanceRegistration(const std::string& requestPath, std::string& user, std::int32_t& port);

// The registered instances. Any thread.
class TInstanceRegistry
{
public:
    // Sets the user's port; a user already listed keeps their place.
    void SetInstance(const std::string& user, std::int32_t port);
    // {"instances": [{"user": ..., "port": ...}, ...]} in the order of first registration.
    Json GetInstancesJSON() const;

private:
    mutable std::mutex FLock;
    std::vector<std::pair<std::string, std::int32_t>> FInstances;
};

} // namespace lark
