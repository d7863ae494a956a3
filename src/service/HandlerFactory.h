// THandlerFactory: which handler class serves which type code. The application registers the
// product's handler classes at start-up; tests register their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace lark {

class Subscriber;
class SubscriberManager;

class THandlerFactory
{
public:
    // Constructs (only constructs: the router runs the start phase) the handler for one request.
    using TCreator = std::function<std::shared_ptr<Subscriber>(
        const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id)>;

    // Registers the creator of a code, replacing an earlier one. Not thread-safe: register
    // everything before the first router uses the factory.
    void Register(int kind, TCreator creator);

    // Registers a handler class constructed as T(manager, kind, id).
    template<class T>
    void Register(int kind)
    {
        Register(kind,
                 [](const std::shared_ptr<SubscriberManager>& manager, int code, const std::string& id) {
                     return std::make_shared<T>(manager, code, id);
                 });
    }

    // A new handler of the code's class, or null when no class is registered for it. Exceptions of
    // the creator pass through. Any thread once registration is done.
    std::shared_ptr<Subscriber>
    Create(const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) const;

private:
    std::map<int, TCreator> FCreators;
};

} // namespace lark
