// The document around the pages a file printer draws. GUI thread, like the printer object.
#pragma once

#include <cstdint>
#include <functional>

namespace lark {

class TPrinter;

// Runs draw inside a document of the printer. When the printer is not printing yet it begins the
// document, then ends it and returns the spooler's job id, or aborts it when hasPages is false
// and returns 0. Inside a document begun by the caller it only runs draw and returns 0. A failure
// aborts the document begun here, so that nothing of it is spooled, and propagates.
std::uint32_t PrintDrawnDocument(TPrinter& printer, bool hasPages, const std::function<void()>& draw);

} // namespace lark
