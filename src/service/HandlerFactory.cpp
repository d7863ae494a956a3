// The registry from type code to handler class.
#include "service/HandlerFactory.h"

#include "service/SubscriptionBase.h"

namespace lark {

void THandlerFactory::Register(int kind, TCreator creator)
{
    FCreators[kind] = std::move(creator);
}

std::shared_ptr<Subscriber> THandlerFactory::Create(const std::shared_ptr<SubscriberManager>& manager,
                                                    int kind,
                                                    const std::string& id) const
{
    auto it = FCreators.find(kind);
    // A code registered with an empty creator counts as unregistered, since calling an empty
    // std::function would throw. Looking up with find also adds no entry, so concurrent calls only
    // read the map.
    if (it == FCreators.end() || !it->second) {
        return nullptr;
    }
    return it->second(manager, kind, id);
}

} // namespace lark
