// Per-file settings, the page-range rules and the one- or two-pass print routine.
#include "jobs/FileBase.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/SafePath.h"
#include "common/Wmi.h"

namespace lark {

namespace {

// Drops the space character only, also inside a number: "1 2-1 5" is read as "12-15", while a tab
// stays in the text.
std::string WithoutBlanks(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        if (c != ' ')
            result += c;
    return result;
}

// Strict splitting: "1,,2" gives three items, "" gives one empty item.
std::vector<std::string> Split(const std::string& text, char delimiter)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(delimiter, start);
        if (end == std::string::npos) {
            items.push_back(text.substr(start));
            return items;
        }
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Plain ASCII digits within the 32-bit range; no sign, no hexadecimal, no blanks.
bool ParsePage(const std::string& text, std::int64_t& value)
{
    // The 32-bit bound also keeps 64-bit sums over page numbers, such as last - first + 1, from
    // overflowing.
    return ParseDecimalDigits(text, value) && value <= std::numeric_limits<std::int32_t>::max();
}

std::int64_t PageOrThrow(const std::string& text)
{
    std::int64_t value = 0;
    if (!ParsePage(text, value))
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

std::string Trimmed(const std::string& text)
{
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

bool ContainsNoCase(const std::string& text, const std::string& part)
{
    return LowerCaseAscii(text).find(LowerCaseAscii(part)) != std::string::npos;
}

// An id of 0 from the printer means it was not learnt, so the print queue is searched by file
// name; the result can still be 0.
std::uint32_t SpooledId(TFileBase& file, std::uint32_t id)
{
    return id != 0 ? id : file.GetJobIdFromWMI(file.FileName);
}

// Each pass expands the range anew and makes its own PrintPages call. With manual duplex a
// one-page range leaves pass 0 empty, so PrintPages must accept an empty list.
void PrintPass(TFileBase& file, const TJobFileInfoDuplexable& info, int pass)
{
    const auto pages = TFileBase::ExpandRange(info.Range, info.ManualDuplex, info.Reverse, pass);
    const std::uint32_t id = SpooledId(file, file.PrintPages(pages));
    if (file.OnJobSpooled)
        file.OnJobSpooled(id);
}

} // namespace

TJobFileInfo::TJobFileInfo() = default;
TJobFileInfo::~TJobFileInfo() = default;

// HasPassword is false unless a derived settings type overrides it, and OnDecrypt then never runs.
// An empty decrypted text is not remembered, so the next call decrypts again.
std::string TJobFileInfo::GetPassword()
{
    if (!HasPassword() || Password.empty())
        return "";
    if (!DecryptedPassword.empty())
        return DecryptedPassword;
    if (!OnDecrypt)
        return "";
    DecryptedPassword = OnDecrypt(Password);
    return DecryptedPassword;
}

std::string TJobFileInfo::FilePath() const
{
    return JoinSafePath(Folder, FileName);
}

// The events are copied, but the settings and the paper size stay raw pointers. The settings must
// outlive this object, and replacing their paper size later would leave this pointer dangling.
TFileBase::TFileBase(std::string path, TPrinter& printer, TJobFileInfo& info)
    : OnManualDuplex(info.OnManualDuplex), OnJobSpooled(info.OnJobSpooled), Info(&info),
      FileName(std::move(path)), Printer(&printer), CustomPaperSize(info.CustomPaperSize.get())
{
}

TFileBase::~TFileBase() = default;

std::uint32_t TFileBase::Print()
{
    std::vector<std::string> pages;
    const std::int32_t count = GetPageCount();
    for (std::int32_t i = 1; i <= count; ++i)
        pages.push_back(std::to_string(i));
    return PrintPages(pages);
}

std::uint32_t TFileBase::PrintPages(const std::vector<std::string>&)
{
    throw ELarkError("This file kind is printed whole, not by pages");
}

// A zero in either dimension counts as no custom paper.
bool TFileBase::HasCustomPaperSize() const
{
    return CustomPaperSize && CustomPaperSize->Height != 0 && CustomPaperSize->Width != 0;
}

bool TFileBase::IsValidRange(const std::string& range)
{
    const std::int64_t count = GetPageCount();
    std::int64_t pages = 0;
    for (const auto& item : Split(WithoutBlanks(range), ',')) {
        const auto parts = Split(item, '-');
        std::int64_t a = 0, b = 0;
        if (parts.size() == 1) {
            if (!ParsePage(parts[0], a) || a < 1 || a > count)
                return false;
            b = a;
        } else if (parts.size() == 2) {
            if (!ParsePage(parts[0], a) || !ParsePage(parts[1], b) || a < 1 || a > b || b > count)
                return false;
        } else {
            return false;
        }
        // Repeats count: "1-3,2" adds 3 and then 1, giving 4. Testing after each item stops a long
        // range early.
        pages += b - a + 1;
        if (pages > kMaxRangePages)
            return false;
    }
    return true;
}

// The duplex split goes by position in the list, not by page number, and comes after the reversal.
// "1-5" gives 4,2 in pass 0 and 1,3,5 in pass 1; reversed it gives 2,4 and then 5,3,1.
std::vector<std::string>
TFileBase::ExpandRange(const std::string& range, bool manualDuplex, bool reverse, int pass)
{
    std::vector<std::string> all;
    // Called before the list grows, so that a range such as "1-2000000000" is refused without
    // building its strings.
    const auto refuseBeyondCap = [&](std::int64_t more) {
        if (static_cast<std::int64_t>(all.size()) + more > kMaxRangePages)
            throw ELarkError("Invalid Page Range");
    };
    for (const auto& item : Split(WithoutBlanks(range), ',')) {
        const auto parts = Split(item, '-');
        if (parts.size() == 1) {
            refuseBeyondCap(1);
            // Written the way the printers read it back: "01" is page 1.
            const std::string text = Trimmed(parts[0]);
            std::int64_t page = 0;
            all.push_back(ParsePage(text, page) ? std::to_string(page) : text);
        } else {
            const std::int64_t first = PageOrThrow(parts[0]), last = PageOrThrow(parts[1]);
            // A descending pair such as "5-2" would count as -2; it is taken as 0 and the loop
            // below adds nothing for it.
            refuseBeyondCap(std::max<std::int64_t>(0, last - first + 1));
            for (std::int64_t p = first; p <= last; ++p)
                all.push_back(std::to_string(p));
        }
    }
    if (reverse)
        std::reverse(all.begin(), all.end());
    if (!manualDuplex)
        return all;
    std::vector<std::string> result;
    if (pass == 0) {
        for (std::size_t i = 1; i < all.size(); i += 2)
            result.push_back(all[i]);
        std::reverse(result.begin(), result.end());
    } else {
        for (std::size_t i = 0; i < all.size(); i += 2)
            result.push_back(all[i]);
    }
    return result;
}

// Searches by the last path component, so "/tmp/a/label.pdf" is looked up as "label.pdf". Rows are
// walked from the end and the last one whose name matches decides.
std::uint32_t TFileBase::GetJobIdFromWMI(const std::string& path)
{
    const auto slash = path.find_last_of("/\\:");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return 0;
    const auto rows
        = GetWMIInfo("Win32_PrintJob", { "JobId", "Name" }, "Name LIKE '%" + EscapeWQLString(name) + "%'");
    // "%" and "_" in the name act as wildcards of the filter; only a real substring counts.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (!ContainsNoCase(WmiRowValue(*row, "Name"), name))
            continue;
        const std::string text = WmiRowValue(*row, "JobId");
        std::int64_t id = 0;
        // An id that does not parse gives 0 at once; earlier rows are not tried.
        return ParsePage(text, id) ? static_cast<std::uint32_t>(id) : 0;
    }
    return 0;
}

// The settings' type picks the route: page-wise settings go through PrintPass, while others make a
// single Print call.
void PrintFile(TFileBase& file)
{
    auto* info = dynamic_cast<TJobFileInfoDuplexable*>(file.Info);
    if (!info) {
        const std::uint32_t id = SpooledId(file, file.Print());
        if (file.OnJobSpooled)
            file.OnJobSpooled(id);
        return;
    }
    if (info->Range.empty()) {
        const std::int32_t count = file.GetPageCount();
        if (count > kMaxRangePages)
            throw ELarkError(info->FileName + ": Invalid Page Range");
        char text[32];
        std::snprintf(text, sizeof text, "1-%d", static_cast<int>(count));
        // Stored in the settings because PrintPass reads the range from there, in both passes. A
        // page count of 0 gives "1-0", which expands to no pages.
        info->Range = text;
    } else if (!file.IsValidRange(info->Range)) {
        throw ELarkError(info->FileName + ": Invalid Page Range");
    }
    // Without manual duplex ExpandRange ignores the pass number, so this one call prints the whole
    // range.
    PrintPass(file, *info, 0);
    if (info->ManualDuplex) {
        // The second pass starts as soon as this handler returns, so it has to hold until the
        // paper is turned. An exception from it leaves the second pass unprinted.
        if (file.OnManualDuplex)
            file.OnManualDuplex(info->DuplexMessage);
        PrintPass(file, *info, 1);
    }
}

} // namespace lark
