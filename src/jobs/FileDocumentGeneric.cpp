// Office documents: printed by the spooler's own filters.
#include "jobs/FileDocumentGeneric.h"

#include "jobs/ShellPrint.h"

namespace lark {

// Passes a whole office file to the shell print path, giving it just the printer and the file
// name.
std::unique_ptr<TFileBase> TJobFileDocumentGenericInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileDocumentGeneric>(FilePath(), printer, *this);
}

TFileDocumentGeneric::TFileDocumentGeneric(std::string path,
                                           TPrinter& printer,
                                           TJobFileDocumentGenericInfo& info)
    : TFileBase(std::move(path), printer, info)
{
}

// The result is 0 either way, so a failure can reach the caller only as an exception.
std::uint32_t TFileDocumentGeneric::Print()
{
    PrintThroughShell(*Printer, FileName);
    return 0;
}

} // namespace lark
