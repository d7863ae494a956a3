// Settings of Excel workbook files.
#include "jobs/FileWXLS.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileXLSInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing Excel workbook files is not supported yet");
}

} // namespace lark
