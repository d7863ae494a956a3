// Generic files: printed by the spooler's own filters.
#include "jobs/FileGeneric.h"

#include "jobs/ShellPrint.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileGenericInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileGeneric>(FilePath(), printer, *this);
}

TFileGeneric::TFileGeneric(std::string path, TPrinter& printer, TJobFileGenericInfo& info)
    : TFileBase(std::move(path), printer, info)
{
}

std::uint32_t TFileGeneric::Print()
{
    PrintThroughShell(*Printer, FileName);
    return 0;
}

} // namespace lark
