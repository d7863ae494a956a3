// Settings of text files.
#include "jobs/FileWTXT.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileTXTInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing text files is not supported yet");
}

} // namespace lark
