// Settings of generic files.
#include "jobs/FileGeneric.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileGenericInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing generic files is not supported yet");
}

} // namespace lark
