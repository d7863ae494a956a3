// The registration of the device link handlers: "serial", "tcp" and "bt".
#pragma once

namespace lark {

class THandlerFactory;

// Registers TSerialHandler, TTcpHandler and TBTHandler for their type codes; the start-up calls
// it before the first router uses the factory.
void RegisterLinkHandlers(THandlerFactory& factory);

} // namespace lark
