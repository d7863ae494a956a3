// The registration of the print-job handlers with the handler factory; the start-up calls it.
#pragma once

namespace lark {

class THandlerFactory;

// Binary frames of kind 0 (a print job) go to the print-job handler over the job message parser,
// those of kind 1 (a job group) to the job-group handler over the group parser.
// Before the first router uses the factory.
void RegisterPrintJobHandlers(THandlerFactory& factory);

} // namespace lark
