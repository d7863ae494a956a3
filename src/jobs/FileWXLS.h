// Settings of an Excel workbook of a print job: the pages from and to, and a password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileXLSInfo : public TJobFileInfo
{
public:
    std::int32_t FromPage = 0;
    std::int32_t ToPage = 0;

    bool HasPassword() const override { return true; }
    // Printing this kind comes with its own printable class; until then this raises ELarkError.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

} // namespace lark
