// Fills the handler factory with the request handlers of every subsystem. GUI thread, at start-up.
#pragma once

namespace lark {

class THandlerFactory;

// Calls each subsystem's registration function; the start-up calls it once, before the server
// starts.
void RegisterAllHandlers(THandlerFactory& factory);

} // namespace lark
