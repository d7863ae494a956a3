// Every subsystem's handlers, registered at one place.
#include "app/HandlerRegistry.h"

#include "service/HandlerFactory.h"
#include "service/ScanJobHandler.h"

namespace lark {

void RegisterAllHandlers(THandlerFactory& factory)
{
    RegisterScanHandlers(factory);
}

} // namespace lark
