// Settings of Word document files.
#include "jobs/FileWDOC.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileDOCInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing Word document files is not supported yet");
}

} // namespace lark
