/*
 * Prints through CUPS and cairo while callers work with Windows-style settings records. Selecting
 * a queue reads its capabilities into FSelected and fills a fresh DevMode with its defaults; the
 * setters change only that record, which becomes job options when a drawn document starts. Drawn
 * pages go through a cairo PDF surface whose bytes stream to the spooler job or to a file, while
 * raw data comes in through Write. The base class's name list and FDevices are kept in the same
 * order, so one index serves both. Queries such as port and state ask the server anew each time.
 */
#include "printers/OSPrinters.h"

#include <cstdio>

#include <cairo-pdf.h>
#include <cairo.h>
#include <unistd.h>

#include "common/Stream.h"
#include "platform/CairoHandles.h"
#include "platform/Spooler.h"
#include "printers/detail/FailureText.h"

namespace lark {

namespace {

// The CUPS printer-type bits the properties read.
constexpr int PrinterTypeRemote = 0x2;
constexpr int PrinterTypeFax = 0x40000;

struct TPaperEntry
{
    std::string Name;
    // The number that dmPaperSize and the objects of the paper list hold for this paper.
    std::int16_t Code = 0;
    // Position in the capabilities' media; -1 for the free size.
    int Media = -1;
};

struct TChoiceEntry
{
    std::string Name;
    std::int64_t Code = 0;
    // The choice as CUPS knows it. The settings record holds only Code, and DoBeginDoc looks this
    // text up again for the job options.
    std::string Choice;
};

} // namespace

// What was read of the selected queue. Papers point into Caps.Media by position, so the media must
// not be reordered or replaced without building the lists again.
struct TWinPrinter::TSelection
{
    std::string Name;
    TSpoolerCapabilities Caps;
    std::vector<TPaperEntry> Papers;
    std::vector<TChoiceEntry> Bins;
    std::vector<TChoiceEntry> MediaTypes;
};

struct TWinPrinter::TQueueState
{
    TSpoolerDestination Destination;
};

// The document in progress: its job (or output file) and, for drawn output, the PDF surface
// whose bytes go to the job as cairo produces them.
struct TWinPrinter::TDocument
{
    bool Raw = false;
    std::unique_ptr<TSpoolerJob> Job;
    std::unique_ptr<TFileStream> File;
    // Kept so that DoAbort can delete the file once its stream is closed.
    std::string FilePath;
    TCairoSurfaceHandle Surface;
    TCairoHandle Cairo;
    bool PageOpen = false;
    // When set, PDF bytes are dropped but reported to cairo as written, so the surface can be
    // taken down without sending anything or failing.
    bool Discard = false;
    // The first write failure. It stops later writes, and DoEndDoc raises it as the document's
    // error.
    std::string WriteError;

    void Send(const void* data, std::size_t count)
    {
        if (Job)
            Job->Write(data, count);
        else if (File)
            File->WriteBuffer(data, count);
    }

    // Called by cairo, which is C code, so no exception may leave it: the message is stored and
    // only a status goes back. The closure is the TDocument, whose address must stay the same as
    // long as the surface lives.
    static cairo_status_t WritePdf(void* closure, const unsigned char* data, unsigned int length)
    {
        auto* doc = static_cast<TDocument*>(closure);
        if (doc->Discard || !doc->WriteError.empty())
            return doc->Discard ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
        try {
            doc->Send(data, length);
        } catch (const std::exception& e) {
            doc->WriteError = e.what();
            return CAIRO_STATUS_WRITE_ERROR;
        }
        return CAIRO_STATUS_SUCCESS;
    }
};

namespace {

TChoiceEntry* FindChoice(std::vector<TChoiceEntry>& list, std::int64_t code)
{
    for (auto& e : list)
        if (e.Code == code)
            return &e;
    return nullptr;
}

// Names and codes of the papers, trays and media types of a queue. Sizes of the Windows paper
// table keep their codes and names; others are numbered from 257, the free size is 256.
void BuildLists(const TSpoolerCapabilities& caps,
                std::vector<TPaperEntry>& papers,
                std::vector<TChoiceEntry>& bins,
                std::vector<TChoiceEntry>& types)
{
    // Own numbers start at 257. If three media match the same table row, the first takes the row's
    // code and name, and the other two become 257 and 258 under their own text, or their PWG name
    // if they have none.
    std::int16_t nextPaper = DMPAPER_USER + 1;
    for (std::size_t i = 0; i < caps.Media.size(); ++i) {
        const auto& m = caps.Media[i];
        TPaperEntry e;
        e.Media = static_cast<int>(i);
        const TPaperCodeRow* row = FindPaperByPwg(m.Pwg, m.Width, m.Length);
        bool used = false;
        for (const auto& p : papers)
            if (row && p.Code == row->Code)
                used = true;
        if (row && !used) {
            e.Code = row->Code;
            e.Name = row->Name;
        } else {
            e.Code = nextPaper++;
            e.Name = m.Text.empty() ? m.Pwg : m.Text;
        }
        papers.push_back(std::move(e));
    }
    // Media is -1 because there is no entry in Caps.Media to point to; code that reads a size
    // through Media has to test for that.
    if (caps.CustomSizes)
        papers.push_back({ "Custom", DMPAPER_USER, -1 });

    auto choices = [](const std::vector<TSpoolerChoice>& from, std::vector<TChoiceEntry>& to, auto codeOf,
                      std::int64_t firstOwn) {
        // Code 0 means the keyword has no known code. Such a choice, or one whose code is already
        // taken, gets the next own number: with two unknown trays, DMBIN_USER and DMBIN_USER + 1.
        // Lookups by code thus still tell them apart.
        std::int64_t next = firstOwn;
        for (const auto& c : from) {
            std::int64_t code = codeOf(c.Keyword);
            if (code == 0 || FindChoice(to, code))
                code = next++;
            to.push_back({ c.Text.empty() ? c.Choice : c.Text, code, c.Choice });
        }
    };
    choices(
        caps.Sources, bins, [](const std::string& k) { return std::int64_t { BinCodeOfKeyword(k) }; },
        DMBIN_USER);
    choices(
        caps.MediaTypes, types,
        [](const std::string& k) { return std::int64_t { MediaTypeCodeOfKeyword(k) }; }, DMMEDIA_USER);
}

} // namespace

// Defined here, where the nested structs that the members own are complete types.
TWinPrinter::TWinPrinter() = default;

TWinPrinter::~TWinPrinter()
{
    Destroy();
}

void TWinPrinter::DoDestroy()
{
    // The base goes first because it may abort a running document, and DoAbort and DoEndDoc need
    // FDocument for that.
    TPrinter::DoDestroy();
    FDocument.reset();
    FSelected.reset();
    FDevices.clear();
}

TPrinterDevice* TWinPrinter::Device(int index) const
{
    if (index < 0 || index >= static_cast<int>(FDevices.size()))
        return nullptr;
    return FDevices[index].get();
}

TPrinterDevice* TWinPrinter::CurrentDevice() const
{
    if (!FSelected)
        return nullptr;
    // Searched by name and not by the base's index, which can be -1 while a selection exists, for
    // instance during a refresh.
    for (const auto& d : FDevices)
        if (d->Name == FSelected->Name)
            return d.get();
    return nullptr;
}

// Null while nothing is selected. The record belongs to the device and is replaced by the next
// DoSetPrinter and freed by a list reset, so the pointer must not be kept across either.
TDevMode* TWinPrinter::GetCurrentPrinterDevMode()
{
    TPrinterDevice* d = CurrentDevice();
    return d ? d->DevMode.get() : nullptr;
}

TWinPrinter::TSelection& TWinPrinter::Open()
{
    // Selects the current or first printer on demand, for example after an earlier attempt to open
    // it failed; SetPrinter's own exception then reaches the caller. The reference is valid until
    // the next selection or list reset.
    if (!FSelected && !GetPrinters().Empty())
        SetPrinter(GetPrinterName());
    if (!FSelected)
        throw EPrinter("Printer handle not defined");
    return *FSelected;
}

void TWinPrinter::DoEnumPrinters(TStringList& list)
{
    std::vector<TSpoolerDestination> queues;
    try {
        queues = Spooler::ListDestinations();
    } catch (const ESpoolerError&) {
        // A server that cannot be asked has no printers to offer.
        return;
    }
    for (auto& q : queues) {
        auto d = std::make_unique<TPrinterDevice>();
        d->Name = q.Name;
        d->Driver = q.MakeAndModel;
        d->Port = q.DeviceUri;
        // The name and its device go to the same position in both lists, since DoSetPrinter uses
        // the name's index for FDevices. The default queue goes to the front, where SelectDefault
        // expects it: queues A, B (default), C are listed as B, A, C.
        if (q.IsDefault) {
            list.Insert(0, q.Name);
            FDevices.insert(FDevices.begin(), std::move(d));
        } else {
            list.Add(q.Name);
            FDevices.push_back(std::move(d));
        }
    }
}

void TWinPrinter::DoResetPrintersList()
{
    // Nothing of the old list survives: no selection, no record.
    FSelected.reset();
    FDevices.clear();
    TPrinter::DoResetPrintersList();
}

int TWinPrinter::DoSetPrinter(const std::string& name)
{
    const int i = GetPrinters().IndexOf(name);
    if (i < 0)
        return -1;
    // While the object is being destroyed no server is asked and no settings are made.
    if (Destroying())
        return i;
    // Everything is read into temporaries first; the old selection stays as it was until the
    // new one is complete.
    auto selection = std::make_unique<TSelection>();
    // The list's own spelling is taken, because CurrentDevice compares names exactly.
    selection->Name = GetPrinters()[i];
    try {
        selection->Caps = Spooler::GetCapabilities(selection->Name);
    } catch (const ESpoolerError& e) {
        throw EPrinter(FailureText("OpenPrinter exception : %s", e.what()));
    }
    BuildLists(selection->Caps, selection->Papers, selection->Bins, selection->MediaTypes);

    // Each selection starts with a new record, so copies, paper or tray set for this printer
    // earlier do not come back when it is selected again.
    auto devMode = std::make_unique<TDevMode>();
    devMode->dmDeviceName = selection->Name;
    devMode->dmFields
        = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_DEFAULTSOURCE | DM_DUPLEX | DM_MEDIATYPE | DM_COLOR;
    // Stays 0 with an empty name if the queue's default medium is not in its list; DoGetPaperName
    // then falls back on the first paper.
    std::int16_t defaultPaper = 0;
    std::string defaultPaperName;
    for (const auto& p : selection->Papers)
        if (p.Media >= 0 && selection->Caps.Media[p.Media].Pwg == selection->Caps.DefaultMedia) {
            defaultPaper = p.Code;
            defaultPaperName = p.Name;
            break;
        }
    // Also 0 when no tray matches the queue's default source. The media type below follows the
    // same rule.
    std::int16_t defaultBin = 0;
    for (const auto& b : selection->Bins)
        if (b.Choice == selection->Caps.DefaultSource)
            defaultBin = static_cast<std::int16_t>(b.Code);
    std::uint32_t defaultType = 0;
    for (const auto& t : selection->MediaTypes)
        if (t.Choice == selection->Caps.DefaultMediaType)
            defaultType = static_cast<std::uint32_t>(t.Code);
    // Worked out for orientation 0, because the default comes from the queue and not from a turned
    // sheet.
    const std::int16_t defaultDuplex = DevModeDuplexOf(DuplexOfSides(selection->Caps.DefaultSides), 0);
    devMode->dmPaperSize = defaultPaper;
    devMode->dmFormName = defaultPaperName;
    devMode->dmDefaultSource = defaultBin;
    devMode->dmMediaType = defaultType;
    devMode->dmDuplex = defaultDuplex;
    devMode->dmColor = selection->Caps.Color ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;

    // Commit.
    FSelected = std::move(selection);
    TPrinterDevice* d = FDevices.at(i).get();
    d->Device = d->Name;
    d->DefaultPaper = defaultPaper;
    d->DefaultPaperName = defaultPaperName;
    d->DefaultBin = defaultBin;
    d->DefaultDuplex = defaultDuplex;
    d->DevMode = std::move(devMode);
    return i;
}

// ---- resolution and geometry ---------------------------------------------------------------

int TWinPrinter::GetXDPI()
{
    // Raw data has no pixels to measure, so 72 is returned without opening a printer.
    if (GetPrinters().Empty() || GetRawMode())
        return 72;
    return Open().Caps.XDPI;
}

int TWinPrinter::GetYDPI()
{
    if (GetPrinters().Empty() || GetRawMode())
        return 72;
    return Open().Caps.YDPI;
}

// The current paper in hundredths of a millimetre as the sheet lies for the current
// orientation, with its margins.
void TWinPrinter::CurrentGeometry(int& width, int& length, int& left, int& top, int& right, int& bottom)
{
    TSelection& s = Open();
    TDevMode* dm = GetCurrentPrinterDevMode();
    width = length = left = top = right = bottom = 0;
    // A free size counts only if both sides are positive; with just one of them set, the listed
    // paper is used.
    const bool custom = dm && (dm->dmFields & (DM_PAPERLENGTH | DM_PAPERWIDTH)) && dm->dmPaperWidth > 0
        && dm->dmPaperLength > 0;
    if (custom) {
        // The record holds tenths of a millimetre: 2100 becomes 21000 hundredths. A free size has
        // no margins.
        width = dm->dmPaperWidth * 10;
        length = dm->dmPaperLength * 10;
    } else {
        const TPaperEntry* paper = nullptr;
        for (const auto& p : s.Papers)
            if (dm && p.Code == dm->dmPaperSize)
                paper = &p;
        // A code that is not in the list, such as 0, gives the first paper. The free size without
        // measurements has Media -1 and leaves all six values at 0.
        if (!paper && !s.Papers.empty())
            paper = &s.Papers.front();
        if (paper && paper->Media >= 0) {
            const TSpoolerMedia& m = s.Caps.Media[paper->Media];
            width = m.Width;
            length = m.Length;
            left = m.Left;
            top = m.Top;
            right = m.Right;
            bottom = m.Bottom;
        }
    }
    if (DoGetOrientation() == 1) {
        // The sheet turned a quarter counter-clockwise: its top edge lies on the left.
        std::swap(width, length);
        // The old values are copied first, as each margin takes over another's. Left 300, top 400,
        // right 500, bottom 600 become left 400, top 500, right 600, bottom 300, and a sheet of
        // 21000 by 29700 becomes 29700 by 21000.
        const int l = left, t = top, r = right, b = bottom;
        left = t;
        top = r;
        right = b;
        bottom = l;
    }
}

void TWinPrinter::DoEnumPapers(TStringList& list)
{
    if (GetPrinters().Empty())
        return;
    TSelection& s = Open();
    // An empty list is an error here, not a printer without papers. The names are added in the
    // order of s.Papers, which DoGetPaperRect relies on when it uses a list index there.
    if (s.Papers.empty())
        throw EPrinter("DoEnumPapers<DC_PAPERNAMES> error : 0, (The printer lists no paper sizes)");
    for (const auto& p : s.Papers)
        list.Add(p.Name, p.Code);
}

std::string TWinPrinter::DoGetPaperName()
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        return "";
    const TStringList& papers = GetPaperSize().GetSupportedPapers();
    if (papers.Empty())
        return "";
    // The code decides first, then the form name, then the first paper, so a printer with papers
    // always gets a name.
    const int byCode = papers.IndexOfObject(dm->dmPaperSize);
    if (byCode >= 0)
        return papers[byCode];
    const int byName = papers.IndexOf(dm->dmFormName);
    if (!dm->dmFormName.empty() && byName >= 0)
        return papers[byName];
    return papers[0];
}

std::string TWinPrinter::DoGetDefaultPaperName()
{
    if (GetPrinters().Empty())
        return "";
    const TStringList& papers = GetPaperSize().GetSupportedPapers();
    TPrinterDevice* d = CurrentDevice();
    if (papers.Empty())
        return "";
    // The same order of attempts as in DoGetPaperName, but with the defaults noted at selection,
    // which later changes to the DevMode leave alone.
    if (d) {
        const int byCode = papers.IndexOfObject(d->DefaultPaper);
        if (byCode >= 0)
            return papers[byCode];
        const int byName = papers.IndexOf(d->DefaultPaperName);
        if (!d->DefaultPaperName.empty() && byName >= 0)
            return papers[byName];
    }
    return papers[0];
}

void TWinPrinter::DoSetPaperName(const std::string& name)
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        return;
    // An unknown name changes nothing and raises nothing.
    const TStringList& papers = GetPaperSize().GetSupportedPapers();
    const int i = papers.IndexOf(name);
    if (i < 0)
        return;
    // A named paper ends any free size set before.
    dm->dmFields |= DM_PAPERSIZE;
    dm->dmFields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
    dm->dmPaperLength = 0;
    dm->dmPaperWidth = 0;
    dm->dmPaperSize = static_cast<std::int16_t>(papers.Objects(i));
    dm->dmFormName = papers[i];
}

bool TWinPrinter::SetCustomPaperSize(std::int16_t code, int width, int length)
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        return false;
    // Checked before anything is written, so a refused size leaves the record as it was, and
    // before the casts below narrow both values to 16 bits.
    if (width < 1 || width > MaxCustomPaperTenths || length < 1 || length > MaxCustomPaperTenths) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Custom paper size %dx%d is out of range (1 to %d tenths of a millimetre)", width,
                      length, MaxCustomPaperTenths);
        throw EPrinter(text);
    }
    dm->dmFields |= DM_PAPERLENGTH | DM_PAPERWIDTH;
    dm->dmPaperLength = static_cast<std::int16_t>(length);
    dm->dmPaperWidth = static_cast<std::int16_t>(width);
    // The flags and lengths above take precedence over this code in CurrentGeometry; the code only
    // decides which name DoGetPaperName finds.
    dm->dmPaperSize = code;
    return true;
}

int TWinPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect)
{
    if (GetPrinters().Empty() || GetRawMode())
        return -1;
    TSelection& s = Open();
    const int xdpi = s.Caps.XDPI, ydpi = s.Caps.YDPI;
    // Hundredths of a millimetre to pixels, 2540 to the inch: 21000 at 600 dpi is 4960.6, so 4961.
    auto px = [](int hundredths, int dpi) {
        return static_cast<std::int32_t>(MulDivHalfEven(hundredths, dpi, 2540));
    };
    // Only the current paper is measured with its margins, orientation and free size.
    if (name == DoGetPaperName()) {
        int w, l, left, top, right, bottom;
        CurrentGeometry(w, l, left, top, right, bottom);
        const std::int32_t W = px(w, xdpi), H = px(l, ydpi);
        rect.PhysicalRect = { 0, 0, W, H };
        // The margins are rounded on their own and then taken off the rounded sheet: with W at
        // 4961 and a right margin of 423 hundredths, 100 pixels at 600 dpi, the right edge is
        // 4861.
        rect.WorkRect = { px(left, xdpi), px(top, ydpi), W - px(right, xdpi), H - px(bottom, ydpi) };
        return 1;
    }
    // Any other paper is measured upright and its work area is the whole sheet. For an unknown
    // name or the free size, rect stays as the caller passed it.
    const TStringList& papers = GetPaperSize().GetSupportedPapers();
    const int i = papers.IndexOf(name);
    if (i >= 0 && i < static_cast<int>(s.Papers.size()) && s.Papers[i].Media >= 0) {
        const TSpoolerMedia& m = s.Caps.Media[s.Papers[i].Media];
        rect.PhysicalRect = { 0, 0, px(m.Width, xdpi), px(m.Length, ydpi) };
        rect.WorkRect = rect.PhysicalRect;
    }
    return 1;
}

// ---- bins, media types, copies, orientation, duplex ----------------------------------------

void TWinPrinter::DoEnumBins(TStringList& list)
{
    list.Clear();
    if (GetPrinters().Empty())
        return;
    for (const auto& b : Open().Bins)
        list.Add(b.Name, b.Code);
}

void TWinPrinter::DoEnumMediaTypes(TStringList& list)
{
    list.Clear();
    if (GetPrinters().Empty())
        return;
    for (const auto& t : Open().MediaTypes)
        list.Add(t.Name, t.Code);
}

std::string TWinPrinter::DoGetDefaultBinName()
{
    // Fetched before the device, because filling the list may open the printer, and only then is
    // there a current device.
    const TStringList& bins = GetBins();
    TPrinterDevice* d = CurrentDevice();
    if (!d || GetPrinters().Empty())
        return "";
    const int i = bins.IndexOfObject(d->DefaultBin);
    return i >= 0 ? bins[i] : "";
}

std::string TWinPrinter::DoGetBinName()
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        return "";
    const TStringList& bins = GetBins();
    const int i = bins.IndexOfObject(dm->dmDefaultSource);
    return i >= 0 ? bins[i] : "";
}

void TWinPrinter::DoSetBinName(const std::string& name)
{
    // The list comes before the record: filling it may select the printer, which creates the
    // DevMode read next.
    const TStringList& bins = GetBins();
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        throw EPrinter("DoSetBinName error : unable to get current DevMode");
    const int i = bins.IndexOf(name);
    if (i >= 0)
        dm->dmDefaultSource = static_cast<std::int16_t>(bins.Objects(i));
    else
        TPrinter::DoSetBinName(name);
}

std::string TWinPrinter::DoGetMediaTypeName()
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        return "";
    const TStringList& types = GetMediaTypes();
    const int i = types.IndexOfObject(dm->dmMediaType);
    return i >= 0 ? types[i] : "";
}

void TWinPrinter::DoSetMediaTypeName(const std::string& name)
{
    // As with the bins, this call may make the selection that the next line needs. An unknown name
    // ends in the base's warning and leaves the type unchanged.
    const TStringList& types = GetMediaTypes();
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        throw EPrinter("DoSetMediaTypeName error : unable to get current DevMode");
    const int i = types.IndexOf(name);
    if (i >= 0)
        dm->dmMediaType = static_cast<std::uint32_t>(types.Objects(i));
    else
        TPrinter::DoSetMediaTypeName(name);
}

int TWinPrinter::DoGetCopies()
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    // A record that was never given a number of copies holds 0, which counts as one.
    return (dm && dm->dmCopies != 0) ? dm->dmCopies : 1;
}

void TWinPrinter::DoSetCopies(int copies)
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (copies <= 0 || !dm)
        return;
    // dmCopies has 16 bits with a sign; 32768 would turn negative in the cast below.
    if (copies > 32767) {
        char text[96];
        std::snprintf(text, sizeof text, "Copies %d out of range (1 to 32767)", copies);
        throw EPrinter(text);
    }
    dm->dmCopies = static_cast<std::int16_t>(copies);
}

bool TWinPrinter::GetCanRenderCopies()
{
    if (GetPrinters().Empty())
        return true;
    // A printer that cannot be opened is taken to make no copies itself, so this question never
    // raises the opening error.
    try {
        return Open().Caps.MaxCopies > 1;
    } catch (const ELarkError&) {
        return false;
    }
}

int TWinPrinter::DoGetOrientation()
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    return dm ? OrientationOfDevMode(dm->dmOrientation) : 0;
}

void TWinPrinter::DoSetOrientation(int orientation)
{
    // Only the orientation changes. The stored duplex value is not converted again, although
    // DoSetDuplex worked it out for the orientation of that moment, so set the orientation first.
    if (TDevMode* dm = GetCurrentPrinterDevMode())
        dm->dmOrientation = DevModeOrientationOf(orientation);
}

TDuplexOption TWinPrinter::DoGetDuplex()
{
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        return doSimplex;
    return static_cast<TDuplexOption>(DuplexOfDevMode(dm->dmDuplex, DoGetOrientation()));
}

void TWinPrinter::DoSetDuplex(TDuplexOption duplex)
{
    // Resolved before the conversion, since doDefault stands for no fixed value of the record.
    if (duplex == doDefault)
        duplex = DoGetDefaultDuplex();
    TDevMode* dm = GetCurrentPrinterDevMode();
    if (!dm)
        return;
    const std::int16_t value = DevModeDuplexOf(duplex, DoGetOrientation());
    // A result outside the known range leaves the former setting in place.
    if (value >= DMDUP_SIMPLEX && value <= DMDUP_HORIZONTAL)
        dm->dmDuplex = value;
}

TDuplexOption TWinPrinter::DoGetDefaultDuplex()
{
    TPrinterDevice* d = CurrentDevice();
    // A default that was never filled in or lies outside the range is reported as one-sided.
    if (GetPrinters().Empty() || !d || d->DefaultDuplex < DMDUP_SIMPLEX
        || d->DefaultDuplex > DMDUP_HORIZONTAL)
        return doSimplex;
    return static_cast<TDuplexOption>(DuplexOfDevMode(d->DefaultDuplex, DoGetOrientation()));
}

// ---- properties ----------------------------------------------------------------------------

TWinPrinter::TQueueState TWinPrinter::QueryQueue(const char* failure)
{
    // Unlike Open, this selects nothing: without a selection the query fails. Each call is one
    // request, so the answer is current, and failure is a format whose %s takes the reason.
    if (!FSelected)
        throw EPrinter(FailureText(failure, "Printer handle not defined"));
    try {
        return { Spooler::GetDestination(FSelected->Name) };
    } catch (const ESpoolerError& e) {
        throw EPrinter(FailureText(failure, e.what()));
    }
}

std::string TWinPrinter::GetPort()
{
    return QueryQueue("GetPort failed : %s").Destination.DeviceUri;
}

bool TWinPrinter::GetShared()
{
    return QueryQueue("GetShared failed : %s").Destination.Shared;
}

bool TWinPrinter::GetIsFax()
{
    return (QueryQueue("GetIsFax failed : %s").Destination.PrinterType & PrinterTypeFax) != 0;
}

bool TWinPrinter::GetIsConnected()
{
    // The test is for a prefix, so "offline-report" counts as well as "offline". Without any such
    // reason the queue is taken as connected.
    for (const auto& reason : QueryQueue("GetIsConnected failed : %s").Destination.StateReasons)
        if (reason.rfind("offline", 0) == 0)
            return false;
    return true;
}

// The query's result is not used; it is made so that a missing selection or a server error raises
// an exception as in the other properties.
bool TWinPrinter::GetIsBidi()
{
    // CUPS has no bidirectional switch of its own.
    QueryQueue("GetIsBidi failed : %s");
    return false;
}

int TWinPrinter::GetPrinterType()
{
    return (QueryQueue("GetPrinterType failed : %s").Destination.PrinterType & PrinterTypeRemote) ? 1 : 0;
}

int TWinPrinter::GetPrinterState()
{
    // One request supplies state, reasons and number of jobs, so the three belong to the same
    // moment.
    const TSpoolerDestination d = QueryQueue("GetPrinterState failed : %s").Destination;
    return PrinterStateOfStatus(StatusOfSpoolerState(d.State, d.StateReasons), d.QueuedJobs);
}

bool TWinPrinter::GetCanPrint()
{
    return GetPrinterState() != 3;
}

std::string TWinPrinter::GetManufacturer()
{
    // Comes from the capabilities read at selection, so it costs no request once a printer is
    // open. Failure gives an empty text and no exception.
    try {
        return Open().Caps.Manufacturer;
    } catch (const ELarkError&) {
        return "";
    }
}

// ---- documents -----------------------------------------------------------------------------

void TWinPrinter::DoBeginDoc()
{
    TSelection& s = Open();
    auto doc = std::make_unique<TDocument>();
    doc->Raw = GetRawMode();
    const std::string format = doc->Raw ? Spooler::RawDocumentFormat(GetRawDataType()) : "application/pdf";
    // Raw output takes nothing from the settings record: the data selects what applies.
    TJobOptions options;
    if (!doc->Raw) {
        TDevMode* dm = GetCurrentPrinterDevMode();
        TJobOptionContext context;
        context.HasPpd = s.Caps.HasPpd;
        context.Color = s.Caps.Color;
        // The record holds codes, the job needs CUPS names; the three loops translate back through
        // the lists built at selection. A code found in none of them leaves its name empty.
        if (dm) {
            for (const auto& p : s.Papers)
                if (p.Code == dm->dmPaperSize && p.Media >= 0)
                    context.MediaPwg = s.Caps.Media[p.Media].Pwg;
            for (const auto& b : s.Bins)
                if (b.Code == dm->dmDefaultSource)
                    context.SourceChoice = b.Choice;
            for (const auto& t : s.MediaTypes)
                if (t.Code == static_cast<std::int64_t>(dm->dmMediaType))
                    context.MediaTypeChoice = t.Choice;
            options = JobOptionsOf(*dm, context);
        }
    }
    try {
        // With no FileName the output goes to a new spooler job, otherwise to a file with job id
        // 0. FJobId outlives the document, because DoEndDoc returns it even after an abort.
        if (FileName.empty()) {
            doc->Job = std::make_unique<TSpoolerJob>(s.Name, Title, format, options);
            FJobId = doc->Job->Id();
        } else {
            doc->File = std::make_unique<TFileStream>(FileName, TFileStream::TMode::fmCreate);
            doc->FilePath = FileName;
            FJobId = 0;
        }
    } catch (const ELarkError& e) {
        FJobId = 0;
        throw EPrinter(e.what());
    }
    if (!doc->Raw) {
        int w, l, left, top, right, bottom;
        CurrentGeometry(w, l, left, top, right, bottom);
        // cairo measures in points: 21000 by 29700 hundredths are about 595.3 by 841.9. The raw
        // pointer stays good when doc moves into FDocument, since only the ownership moves.
        doc->Surface.reset(cairo_pdf_surface_create_for_stream(&TDocument::WritePdf, doc.get(),
                                                               w * 72.0 / 2540.0, l * 72.0 / 2540.0));
        doc->Cairo.reset(cairo_create(doc->Surface.get()));
        if (cairo_status(doc->Cairo.get()) != CAIRO_STATUS_SUCCESS) {
            const std::string message = cairo_status_to_string(cairo_status(doc->Cairo.get()));
            // Set before doc is destroyed by the throw, so nothing cairo writes on the way out
            // reaches the job or file.
            doc->Discard = true;
            throw EPrinter(message);
        }
    }
    // Last step, so a start that failed leaves no document behind.
    FDocument = std::move(doc);
}

void TWinPrinter::DoBeginPage()
{
    TDocument* doc = FDocument.get();
    if (!doc || doc->Raw || doc->PageOpen)
        return;
    // Each page takes the paper and orientation set at its start.
    int w, l, left, top, right, bottom;
    CurrentGeometry(w, l, left, top, right, bottom);
    const int xdpi = GetXDPI(), ydpi = GetYDPI();
    cairo_t* cr = doc->Cairo.get();
    // The size has to be set before anything is drawn on the page. Matrix and clip are then reset
    // because the context keeps them from page to page, and the new scale would otherwise add to
    // the old one.
    cairo_pdf_surface_set_size(doc->Surface.get(), w * 72.0 / 2540.0, l * 72.0 / 2540.0);
    cairo_identity_matrix(cr);
    cairo_reset_clip(cr);
    // One pixel becomes 72/dpi points, 0.12 at 600 dpi. The translation comes after the scale, so
    // its margins are in pixels.
    cairo_scale(cr, 72.0 / xdpi, 72.0 / ydpi);
    // Printer pixels with the origin at the printable area's top-left, as a printer device
    // context has.
    cairo_translate(cr, static_cast<double>(MulDivHalfEven(left, xdpi, 2540)),
                    static_cast<double>(MulDivHalfEven(top, ydpi, 2540)));
    doc->PageOpen = true;
    if (TPrinterCanvas* canvas = ExistingCanvas()) {
        // The canvas has no context before this point, so pens, fonts and the like are selected
        // again once it has one.
        canvas->SetHandle(cr);
        canvas->ReselectObjects();
    }
}

void TWinPrinter::DoEndPage()
{
    TDocument* doc = FDocument.get();
    if (!doc || doc->Raw || !doc->PageOpen)
        return;
    // Writes the page out. Clearing PageOpen keeps DoEndDoc from showing it a second time, which
    // would add a blank page.
    cairo_show_page(doc->Cairo.get());
    doc->PageOpen = false;
}

std::int32_t TWinPrinter::DoEndDoc(bool aborted)
{
    // Taken out of the member first, so the document is gone however this method ends.
    std::unique_ptr<TDocument> doc = std::move(FDocument);
    if (TPrinterCanvas* canvas = ExistingCanvas())
        canvas->SetHandle(nullptr);
    // After an abort DoAbort has already released job, file and surface.
    if (!doc || aborted)
        return FJobId;
    std::string error;
    if (!doc->Raw) {
        if (doc->PageOpen)
            cairo_show_page(doc->Cairo.get());
        doc->Cairo.reset();
        // Finishing writes the rest of the PDF through WritePdf, so errors can still appear here.
        // They are read after it and before the surface is released, and the stored message is
        // preferred to cairo's general status text.
        cairo_surface_finish(doc->Surface.get());
        if (!doc->WriteError.empty())
            error = doc->WriteError;
        else if (cairo_surface_status(doc->Surface.get()) != CAIRO_STATUS_SUCCESS)
            error = cairo_status_to_string(cairo_surface_status(doc->Surface.get()));
        doc->Surface.reset();
    }
    // For raw documents this is where a failure noted by Write comes up.
    if (error.empty() && !doc->WriteError.empty())
        error = doc->WriteError;
    if (!error.empty()) {
        doc->Discard = true;
        // A document with an error is cancelled, never finished, so the spooler does not print a
        // part of it.
        if (doc->Job)
            doc->Job->Cancel();
        throw EPrinter(error);
    }
    try {
        if (doc->Job)
            doc->Job->Finish();
        doc->File.reset();
    } catch (const ELarkError& e) {
        throw EPrinter(e.what());
    }
    return FJobId;
}

void TWinPrinter::DoAbort()
{
    TDocument* doc = FDocument.get();
    if (!doc)
        return;
    // Must precede the release of the surface below, which makes cairo write out what it still
    // holds.
    doc->Discard = true;
    if (doc->Job)
        doc->Job->Cancel();
    if (doc->File) {
        // The stream is closed before its file is deleted.
        doc->File.reset();
        ::unlink(doc->FilePath.c_str());
    }
    // What cairo still holds goes nowhere.
    doc->PageOpen = false;
    // The canvas has to let go of the context before it is destroyed. EndDoc still calls DoEndPage
    // afterwards, and with PageOpen false that returns without touching cairo.
    if (TPrinterCanvas* canvas = ExistingCanvas())
        canvas->SetHandle(nullptr);
    doc->Cairo.reset();
    doc->Surface.reset();
}

bool TWinPrinter::Write(const void* buffer, std::int32_t count, std::int32_t& written)
{
    CheckRawMode(true);
    written = 0;
    TDocument* doc = FDocument.get();
    // After one failed write all later ones are refused, so no data follows a gap.
    if (!doc || !doc->Raw || count < 0 || !doc->WriteError.empty())
        return false;
    try {
        doc->Send(buffer, static_cast<std::size_t>(count));
    } catch (const std::exception& e) {
        doc->WriteError = e.what();
        return false;
    }
    // All or nothing: written is either count or 0, and a count of 0 succeeds.
    written = count;
    return true;
}

void MakeGlobalPrinter()
{
    Printer = std::make_unique<TWinPrinter>();
}

TWinPrinter* GlobalWinPrinter()
{
    // Null before MakeGlobalPrinter and after FreeGlobalPrinter, so callers have to test the
    // result.
    return dynamic_cast<TWinPrinter*>(Printer.get());
}

} // namespace lark
