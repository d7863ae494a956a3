// Settings of PDF files.
#include "jobs/FileWPDF.h"

#include "common/Errors.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFilePDFInfo::CreateFile(TPrinter&)
{
    throw ELarkError("Printing PDF files is not supported yet");
}

} // namespace lark
