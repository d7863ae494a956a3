// A job whose payload is raw printer data: its settings (TJobFileRAW, made by the job parser) and
// the printable object (TFileRAW) that passes the file's bytes unchanged to the printer's raw
// document, once per copy. The file is streamed in pieces, so a large payload is never held in
// memory whole. GUI thread.
#pragma once

#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileRAW : public TJobFileInfo
{
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileRAW : public TFileBase
{
public:
    using TFileBase::TFileBase;

    // The job id of the document. A file that cannot be opened raises the stream's error; a
    // write the printer refuses or that takes no byte aborts the document and raises EPrinter.
    std::uint32_t Print() override;
    std::int32_t GetPageCount() override { return 1; }
};

} // namespace lark
