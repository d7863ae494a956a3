// The papers of a printer object: the list of its selected printer, the selected paper and its
// rectangles in printer pixels. Used with the printer object, on its thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printers/StringList.h"

namespace lark {

class TPrinter;

// Left, top, right, bottom in printer pixels.
struct TRect
{
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TRect&) const = default;
};

struct TPaperRect
{
    TRect PhysicalRect;
    TRect WorkRect;
};

struct TPaperItem
{
    std::string PaperName;
    TRect PhysicalRect;
    TRect WorkRect;
};

// The papers of the printer's selected printer, with three built-in papers for a printer list
// that reports none.
class TPaperSize
{
public:
    // Throws ELarkError "TMediaSize.Create, aOwner must be defined!" without an owner.
    explicit TPaperSize(TPrinter* owner);

    const TStringList& GetSupportedPapers();
    std::string GetPaperName();
    void SetPaperName(const std::string& name);
    std::string GetDefaultPaperName();
    TPaperRect GetPaperRect();
    TPaperRect PaperRectOf(const std::string& name);
    std::int32_t GetWidth();
    std::int32_t GetHeight();

    // Forgets the papers read so far, so that the next operation reads them again.
    void Invalidate();
    bool InternalMode() const { return FInternalMode; }

private:
    void CheckSupportedPapers();
    void UseInternalPapers();
    void CreateInternalPapers();
    int IndexOfInternalPaper(std::string_view name) const;
    int GetInternalPaperRect(const std::string& name, TPaperRect& rect);

    TPrinter* FOwner;
    TStringList FSupportedPapers;
    std::int64_t FLastSelection = -2;
    std::vector<TPaperItem> FInternalPapers;
    bool FInternalMode = false;
    int FInternalIndex = 0;
};

} // namespace lark
