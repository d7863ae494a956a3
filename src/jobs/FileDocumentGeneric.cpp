// Settings of office document files.
#include "jobs/FileDocumentGeneric.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileDocumentGenericInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing office document files is not supported yet");
}

} // namespace lark
