// Settings of an office document of a print job that the desktop's own program prints
// (TJobFileDocumentGenericInfo) and its printable object (TFileDocumentGeneric), which hands the file to the
// spooler to convert and print (jobs/ShellPrint.h). GUI thread, like the printer object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileDocumentGenericInfo : public TJobFileInfo
{
public:
    // A TFileDocumentGeneric on FilePath().
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileDocumentGeneric : public TFileBase
{
public:
    TFileDocumentGeneric(std::string path, TPrinter& printer, TJobFileDocumentGenericInfo& info);

    std::int32_t GetPageCount() override { return 1; }
    // Submits one job per copy and returns 0: the print routine looks the job id up by name.
    std::uint32_t Print() override;
};

} // namespace lark
