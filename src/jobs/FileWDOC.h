// Settings of a Word document of a print job: page range, reverse order, manual duplex, password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileDOCInfo : public TJobFileInfoDuplexable
{
public:
    bool HasPassword() const override { return true; }
    // Printing this kind comes with its own printable class; until then this raises ELarkError.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

} // namespace lark
