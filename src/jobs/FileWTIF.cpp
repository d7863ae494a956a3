// Settings of TIFF files.
#include "jobs/FileWTIF.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileTIFInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing TIFF files is not supported yet");
}

} // namespace lark
