// Settings of file group files.
#include "jobs/FileGroup.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileGroupInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing file group files is not supported yet");
}

} // namespace lark
