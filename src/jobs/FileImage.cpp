// Settings of image files.
#include "jobs/FileImage.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileImageInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing image files is not supported yet");
}

} // namespace lark
