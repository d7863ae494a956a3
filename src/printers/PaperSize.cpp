/*
 * Answers which papers the owner's selected printer has, which one is chosen and how large it is
 * in pixels. Queries first go through CheckSupportedPapers, which reloads the list once the
 * owner's selection serial has moved. If the owner lists no papers, a built-in table takes over:
 * names, choice and rectangles then come from FInternalPapers and FInternalIndex, while otherwise
 * they are asked of the owner.
 */
#include "printers/PaperSize.h"

#include "common/CorUtils.h"
#include "platform/DevMode.h"
#include "printers/CorPrinters.h"
#include "printers/detail/FailureText.h"

namespace lark {

namespace {

struct TInternalPaper
{
    const char* Name;
    int Width, Height;
};
// Upright sizes in points, 72 to the inch: 612 by 792 is 8.5 by 11 inches. The first entry becomes
// both the default and the initial choice, so the order matters.
constexpr TInternalPaper InternalPaperTable[] = {
    { "Letter", 612, 792 },
    { "A4", 595, 842 },
    { "Legal", 612, 1008 },
};

} // namespace

TPaperSize::TPaperSize(TPrinter* owner) : FOwner(owner)
{
    if (!owner)
        throw ELarkError("TMediaSize.Create, aOwner must be defined!");
}

void TPaperSize::Invalidate()
{
    // An empty list alone makes CheckSupportedPapers read again, whatever the serial says.
    FSupportedPapers.Clear();
    FLastSelection = -2;
}

void TPaperSize::CheckSupportedPapers()
{
    // The list belongs to one selection: another printer, or a refreshed list, reads it again.
    if (!FSupportedPapers.Empty() && FOwner->SelectionSerial() == FLastSelection)
        return;
    FOwner->SelectCurrentPrinterOrDefault();
    FSupportedPapers.Clear();
    // Reset before the owner is asked, so that a printer with papers of its own leaves the
    // built-in mode an earlier one needed.
    FInternalMode = false;
    FOwner->DoEnumPapers(FSupportedPapers);
    if (FSupportedPapers.Empty())
        UseInternalPapers();
    // Taken after the selection call above, which may itself move the serial; an older value would
    // force another reload on the next query.
    FLastSelection = FOwner->SelectionSerial();
}

void TPaperSize::UseInternalPapers()
{
    FSupportedPapers.Clear();
    CreateInternalPapers();
    for (const auto& paper : FInternalPapers)
        FSupportedPapers.Add(paper.PaperName);
    // Serves as index into both the name list and FInternalPapers, which are filled in the same
    // order.
    FInternalIndex = 0;
    FInternalMode = true;
}

void TPaperSize::CreateInternalPapers()
{
    if (!FInternalPapers.empty())
        return;
    const int xdpi = FOwner->GetXDPI();
    const int ydpi = FOwner->GetYDPI();
    for (const auto& paper : InternalPaperTable) {
        TPaperItem item;
        item.PaperName = paper.Name;
        // At 600 dpi Letter becomes 612 * 600 / 72 = 5100 pixels wide and 792 * 600 / 72 = 6600
        // long. Each axis uses its own resolution.
        item.PhysicalRect.Right = static_cast<std::int32_t>(MulDivHalfEven(paper.Width, xdpi, 72));
        item.PhysicalRect.Bottom = static_cast<std::int32_t>(MulDivHalfEven(paper.Height, ydpi, 72));
        // Built-in papers have no margins: the whole sheet counts as printable.
        item.WorkRect = item.PhysicalRect;
        FInternalPapers.push_back(item);
    }
}

int TPaperSize::IndexOfInternalPaper(std::string_view name) const
{
    for (std::size_t i = 0; i < FInternalPapers.size(); ++i)
        if (SameText(FInternalPapers[i].PaperName, name))
            return static_cast<int>(i);
    return -1;
}

const TStringList& TPaperSize::GetSupportedPapers()
{
    CheckSupportedPapers();
    return FSupportedPapers;
}

std::string TPaperSize::GetPaperName()
{
    CheckSupportedPapers();
    std::string name;
    if (FInternalMode)
        name = FSupportedPapers[FInternalIndex];
    else
        name = FOwner->DoGetPaperName();
    if (name.empty())
        name = GetDefaultPaperName();
    return name;
}

std::string TPaperSize::GetDefaultPaperName()
{
    CheckSupportedPapers();
    if (FInternalMode)
        return FSupportedPapers[0];
    return FOwner->DoGetDefaultPaperName();
}

void TPaperSize::SetPaperName(const std::string& name)
{
    CheckSupportedPapers();
    if (FSupportedPapers.IndexOf(name) < 0)
        throw EPrinter(FailureText("Paper \"%s\" not supported!", name));
    // Choosing the current paper again does not reach the owner.
    if (name == GetPaperName())
        return;
    if (FInternalMode)
        FInternalIndex = IndexOfInternalPaper(name);
    else
        FOwner->DoSetPaperName(name);
}

TPaperRect TPaperSize::PaperRectOf(const std::string& name)
{
    TPaperRect rect;
    CheckSupportedPapers();
    if (FSupportedPapers.IndexOf(name) < 0)
        throw EPrinter(FailureText("Paper \"%s\" not supported!", name));
    const int result = FInternalMode ? GetInternalPaperRect(name, rect) : FOwner->DoGetPaperRect(name, rect);
    // Zero is a valid result, the first built-in paper; negative values alone mean failure.
    if (result < 0)
        throw EPrinter(FailureText("The paper \"%s\" has no defined rectangle!", name));
    return rect;
}

int TPaperSize::GetInternalPaperRect(const std::string& name, TPaperRect& rect)
{
    const int i = IndexOfInternalPaper(name);
    if (i < 0)
        return -1;
    const TRect p = FInternalPapers[i].PhysicalRect;
    const TRect w = FInternalPapers[i].WorkRect;
    const int orientation = FOwner->GetOrientation();
    // Both values turn the sheet on its side: a 612 by 792 sheet gives 0, 0, 792, 612. The
    // printable area turns with it, old top becoming left and the distance from the old right edge
    // becoming top.
    if (orientation == 1 || orientation == 2) {
        rect.PhysicalRect = { 0, 0, p.Bottom, p.Right };
        rect.WorkRect = { w.Top, p.Right - w.Right, w.Bottom, p.Right - w.Left };
    } else {
        rect.PhysicalRect = p;
        rect.WorkRect = w;
    }
    return i;
}

TPaperRect TPaperSize::GetPaperRect()
{
    return PaperRectOf(GetPaperName());
}

std::int32_t TPaperSize::GetWidth()
{
    const TRect r = GetPaperRect().PhysicalRect;
    return r.Right - r.Left;
}

std::int32_t TPaperSize::GetHeight()
{
    const TRect r = GetPaperRect().PhysicalRect;
    return r.Bottom - r.Top;
}

} // namespace lark
