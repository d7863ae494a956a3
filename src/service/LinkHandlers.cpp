// The registration of the device link handlers.
#include "service/LinkHandlers.h"

#include "service/BTHandler.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/SerialHandler.h"
#include "service/TcpHandler.h"

namespace lark {

void RegisterLinkHandlers(THandlerFactory& factory)
{
    // The names must match MessageTypes, where they have the codes 10, 25 and 27; a name not
    // listed there would register under -1.
    factory.Register<TSerialHandler>(MessageTypeCode("serial"));
    factory.Register<TTcpHandler>(MessageTypeCode("tcp"));
    factory.Register<TBTHandler>(MessageTypeCode("bt"));
}

} // namespace lark
