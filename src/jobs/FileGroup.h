// Settings of a file group of a print job: one archive of files printed as one document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileGroupInfo : public TJobFileInfoDuplexable
{
public:
    // Printing this kind comes with its own printable class; until then this raises ELarkError.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

} // namespace lark
