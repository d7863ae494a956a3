// Every subsystem's handlers, registered at one place.
#include "app/HandlerRegistry.h"

#include "jobs/JobHandlers.h"
#include "service/HandlerFactory.h"
#include "service/InfoPrintersHandler.h"
#include "service/LinkHandlers.h"
#include "service/MiscHandler.h"
#include "service/ScanJobHandler.h"

namespace lark {

// All the groups fill the same factory, which the routers later share. A subsystem whose call is
// absent here has no handlers in it, so a new one is added to this list.
void RegisterAllHandlers(THandlerFactory& factory)
{
    RegisterScanHandlers(factory);
    RegisterPrintJobHandlers(factory);
    RegisterPrinterInfoHandlers(factory);
    RegisterLinkHandlers(factory);
    RegisterMiscHandlers(factory);
}

} // namespace lark
