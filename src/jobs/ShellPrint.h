// Printing a file "through the shell": the file goes to the spooler as it is and the spooler's
// own filters convert it for the printer. GUI thread, like the printer object.
#pragma once

#include <string>

namespace lark {

class TPrinter;

// One job per copy (the printer's Copies, at least 1) on the printer's selected queue, each
// named after the file's last path component so that the print routine's look-up by name finds
// it. The spooler's answers are not examined: a refused document prints nothing and raises
// nothing, as a desktop program asked to print would.
void PrintThroughShell(TPrinter& printer, const std::string& path);

} // namespace lark
