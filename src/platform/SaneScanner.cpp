// SANE's library, device list, options and page transfer.
#include "platform/SaneScanner.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <sane/sane.h>
#include <sane/saneopts.h>

namespace lark {

// A plain int, so callers can compare TPageResult::Code with it without SANE's headers.
const int SaneStatusNoDocs = SANE_STATUS_NO_DOCS;

namespace {

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which plain
    // char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Only text is lowered, so part must be given in lower case.
bool Contains(const std::string& text, const std::string& part)
{
    return Lower(text).find(part) != std::string::npos;
}

struct TSaneHandleDeleter
{
    // unique_ptr skips its deleter for a null pointer, so sane_close sees only handles that
    // sane_open delivered.
    void operator()(void* handle) const noexcept { sane_close(static_cast<SANE_Handle>(handle)); }
};
// sane_open → sane_close.
using TSaneHandle = std::unique_ptr<void, TSaneHandleDeleter>;

} // namespace

TSaneLibrary::TSaneLibrary()
{
    SANE_Int version = 0;
    // The null argument means no callback for user names and passwords. When this fails the
    // constructor throws, so the destructor does not run and sane_exit is not called.
    const SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD) {
        throw ESaneError(sane_strstatus(status), status);
    }
}

TSaneLibrary::~TSaneLibrary()
{
    // Every TSaneDevice must be gone by now, since its destructor still calls into SANE.
    sane_exit();
}

std::vector<std::string> TSaneLibrary::GetDeviceNames()
{
    const SANE_Device** list = nullptr;
    // SANE_FALSE asks for network devices too, not just the local ones.
    const SANE_Status status = sane_get_devices(&list, SANE_FALSE);
    if (status != SANE_STATUS_GOOD) {
        throw ESaneError(sane_strstatus(status), status);
    }
    // The names are copied because the list belongs to SANE and holds only until the next
    // sane_get_devices or sane_exit.
    std::vector<std::string> names;
    for (; list && *list; ++list) {
        names.emplace_back((*list)->name ? (*list)->name : "");
    }
    return names;
}

// Holds the handle and reaches options by name. Each access looks the option up again, because
// setting one option may make others active or inactive or change their descriptors.
struct TSaneDevice::TImpl
{
    TSaneHandle Handle;

    SANE_Handle H() const { return Handle.get(); }

    // The index and descriptor of an active option, or -1.
    int Find(const char* name, const SANE_Option_Descriptor** found = nullptr) const
    {
        // Option 0 holds the number of options, itself included, so the named ones start at index
        // 1.
        SANE_Int count = 0;
        if (sane_control_option(H(), 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) {
            return -1;
        }
        for (SANE_Int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = sane_get_option_descriptor(H(), i);
            // An inactive option counts as absent, so callers treat it like one the device does
            // not have.
            if (d && d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) {
                if (found) {
                    *found = d;
                }
                return i;
            }
        }
        return -1;
    }

    bool SetNumber(const char* name, double value)
    {
        const SANE_Option_Descriptor* d = nullptr;
        const int index = Find(name, &d);
        // The size test ensures at least one slot, and a negative index must be ruled out first
        // because d is then still null.
        if (index < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || d->size < SANE_Int(sizeof(SANE_Word))) {
            return false;
        }
        // Multi-valued options (per-channel values) take the value in every slot.
        std::vector<SANE_Word> words(std::size_t(d->size) / sizeof(SANE_Word));
        SANE_Word word = 0;
        if (d->type == SANE_TYPE_FIXED) {
            // Fixed-point words count in 1/65536, so 25.4 becomes 1664614.
            word = SANE_FIX(value);
        } else if (d->type == SANE_TYPE_INT) {
            // Rounds to the nearest whole number, so 299.6 is sent as 300.
            word = SANE_Word(std::lround(value));
        } else {
            return false;
        }
        std::fill(words.begin(), words.end(), word);
        // The null info argument means that a value the back end rounded still counts as set.
        // GetNumber tells what the device really took.
        return sane_control_option(H(), index, SANE_ACTION_SET_VALUE, words.data(), nullptr)
            == SANE_STATUS_GOOD;
    }

    bool SetBool(const char* name, bool value)
    {
        const SANE_Option_Descriptor* d = nullptr;
        const int index = Find(name, &d);
        if (index < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || d->type != SANE_TYPE_BOOL) {
            return false;
        }
        SANE_Bool word = value ? SANE_TRUE : SANE_FALSE;
        return sane_control_option(H(), index, SANE_ACTION_SET_VALUE, &word, nullptr) == SANE_STATUS_GOOD;
    }

    bool SetString(const char* name, const std::string& value)
    {
        const SANE_Option_Descriptor* d = nullptr;
        const int index = Find(name, &d);
        // The option's size includes the closing NUL, so the text must be shorter: a size of 8
        // takes at most 7 characters.
        if (index < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || d->type != SANE_TYPE_STRING
            || value.size() >= std::size_t(d->size)) {
            return false;
        }
        // The buffer has the option's full size, as SANE expects, and its zero fill supplies the
        // closing NUL.
        std::vector<char> buffer(std::size_t(d->size), '\0');
        std::memcpy(buffer.data(), value.data(), value.size());
        return sane_control_option(H(), index, SANE_ACTION_SET_VALUE, buffer.data(), nullptr)
            == SANE_STATUS_GOOD;
    }

    // The values a string option offers.
    std::vector<std::string> Choices(const char* name) const
    {
        const SANE_Option_Descriptor* d = nullptr;
        std::vector<std::string> choices;
        // An option that takes free text, or is missing, gives an empty list just like one without
        // choices, so the callers then find nothing to select.
        if (Find(name, &d) < 0 || d->type != SANE_TYPE_STRING
            || d->constraint_type != SANE_CONSTRAINT_STRING_LIST) {
            return choices;
        }
        for (const SANE_String_Const* s = d->constraint.string_list; s && *s; ++s) {
            choices.emplace_back(*s);
        }
        return choices;
    }

    // Returns 0 for a missing, non-numeric or unreadable option, which GetResolution passes on as
    // "none".
    double GetNumber(const char* name) const
    {
        const SANE_Option_Descriptor* d = nullptr;
        const int index = Find(name, &d);
        if (index < 0 || d->size < SANE_Int(sizeof(SANE_Word))
            || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED)) {
            return 0;
        }
        // The buffer must hold every slot because the back end fills the whole option, though only
        // the first slot is used.
        std::vector<SANE_Word> words(std::size_t(d->size) / sizeof(SANE_Word));
        if (sane_control_option(H(), index, SANE_ACTION_GET_VALUE, words.data(), nullptr)
            != SANE_STATUS_GOOD) {
            return 0;
        }
        return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(words[0]) : double(words[0]);
    }
};

TSaneDevice::TSaneDevice(const std::string& name) : FImpl(std::make_unique<TImpl>())
{
    SANE_Handle handle = nullptr;
    const SANE_Status status = sane_open(name.c_str(), &handle);
    if (status != SANE_STATUS_GOOD) {
        throw ESaneError(sane_strstatus(status), status);
    }
    // The handle is stored only after a successful open. After a failed one FImpl holds null and
    // nothing is closed.
    FImpl->Handle.reset(handle);
}

TSaneDevice::~TSaneDevice()
{
    // Must come before the handle is closed, which happens when FImpl is destroyed after this
    // body.
    sane_cancel(FImpl->H());
}

bool TSaneDevice::SetResolution(int dpi)
{
    // The presence of the option decides, not its success: a device that refuses the value here is
    // not tried again through the x and y options.
    if (FImpl->Find(SANE_NAME_SCAN_RESOLUTION) >= 0) {
        return FImpl->SetNumber(SANE_NAME_SCAN_RESOLUTION, dpi);
    }
    // Both are set before the results are combined, so a refused x does not keep y from being
    // tried.
    const bool x = FImpl->SetNumber(SANE_NAME_SCAN_X_RESOLUTION, dpi);
    const bool y = FImpl->SetNumber(SANE_NAME_SCAN_Y_RESOLUTION, dpi);
    return x && y;
}

double TSaneDevice::GetResolution()
{
    if (FImpl->Find(SANE_NAME_SCAN_RESOLUTION) >= 0) {
        return FImpl->GetNumber(SANE_NAME_SCAN_RESOLUTION);
    }
    // The x resolution stands for both axes here.
    return FImpl->GetNumber(SANE_NAME_SCAN_X_RESOLUTION);
}

bool TSaneDevice::SetColor(bool color)
{
    // The standard values first; back ends that name them otherwise still say "gray" or "color".
    const std::vector<std::string> modes = FImpl->Choices(SANE_NAME_SCAN_MODE);
    // With no standard match the first mode that contains the word is taken. "colo" covers both
    // "Color" and "Colour", and grey is matched in both spellings.
    const std::string wanted = color ? SANE_VALUE_SCAN_MODE_COLOR : SANE_VALUE_SCAN_MODE_GRAY;
    std::string chosen;
    if (std::find(modes.begin(), modes.end(), wanted) != modes.end()) {
        chosen = wanted;
    } else {
        for (const std::string& mode : modes) {
            if (color ? Contains(mode, "colo") : (Contains(mode, "gray") || Contains(mode, "grey"))) {
                chosen = mode;
                break;
            }
        }
    }
    // The mode goes first because the depth option may depend on it. The depth's result is
    // dropped, so the return value speaks for the mode alone.
    const bool set = !chosen.empty() && FImpl->SetString(SANE_NAME_SCAN_MODE, chosen);
    FImpl->SetNumber(SANE_NAME_BIT_DEPTH, 8); // not every device has it
    return set;
}

namespace {

// Back ends name their sources freely, so "ADF Front" and "Automatic Document Feeder" both count.
bool IsFeederSource(const std::string& source)
{
    return Contains(source, "feeder") || Contains(source, "adf");
}

} // namespace

bool TSaneDevice::HasFeeder()
{
    const std::vector<std::string> sources = FImpl->Choices(SANE_NAME_SCAN_SOURCE);
    return std::any_of(sources.begin(), sources.end(), IsFeederSource);
}

bool TSaneDevice::SetFeeder(bool feeder, bool duplex)
{
    const std::vector<std::string> sources = FImpl->Choices(SANE_NAME_SCAN_SOURCE);
    std::string chosen;
    for (const std::string& source : sources) {
        const bool isFeeder = IsFeederSource(source);
        const bool isDuplex = Contains(source, "duplex");
        if (isFeeder != feeder) {
            continue;
        }
        // The first source of the wanted kind is a fallback that a better one replaces. With "ADF
        // Duplex" and "ADF Front" in that order, a one-sided scan takes "ADF Duplex" first and
        // then changes to "ADF Front", while a duplex scan keeps "ADF Duplex". For the flatbed any
        // source that is not a feeder qualifies.
        if (chosen.empty() || (duplex && isDuplex) || (!duplex && Contains(chosen, "duplex"))) {
            chosen = source;
        }
    }
    // A device without a source option has no choices, so this answers false even when it has just
    // a flatbed.
    return !chosen.empty() && FImpl->SetString(SANE_NAME_SCAN_SOURCE, chosen);
}

bool TSaneDevice::SetDuplex(bool duplex)
{
    return FImpl->SetBool("duplex", duplex);
}

bool TSaneDevice::SetOption(const std::string& name, const std::string& value)
{
    const SANE_Option_Descriptor* d = nullptr;
    if (FImpl->Find(name.c_str(), &d) < 0) {
        return false;
    }
    // The device's own type for the option decides how the text is read.
    switch (d->type) {
    case SANE_TYPE_BOOL:
        // Any text but exactly "true" switches the option off, "True" and "1" included.
        return FImpl->SetBool(name.c_str(), value == "true");
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED:
        return FImpl->SetNumber(name.c_str(), std::strtod(value.c_str(), nullptr));
    case SANE_TYPE_STRING:
        return FImpl->SetString(name.c_str(), value);
    // Buttons and group titles carry no value that could be set.
    default:
        return false;
    }
}

void TSaneDevice::EndTransfer()
{
    sane_cancel(FImpl->H());
}

// Each turn of the outer loop starts one frame, reads it to its end and converts it; a page is one
// frame, or three for separate colours. A page read in full leaves the batch open without
// sane_cancel, so the next call can fetch the next sheet from the feeder. The caller ends the
// batch with EndTransfer. Failures and cancellations end it here.
TPageResult TSaneDevice::ReadPage(const std::atomic<bool>& cancel)
{
    TPageResult result;
    const SANE_Handle h = FImpl->H();
    // The shared way out for failures: it ends the transfer and drops the pixels gathered so far.
    // A stop reported by the device itself counts as Cancelled, whatever status the caller passed.
    auto failed = [&](TPageStatus status, SANE_Status code) {
        sane_cancel(h);
        result.Status = code == SANE_STATUS_CANCELLED ? TPageStatus::Cancelled : status;
        result.Code = code;
        result.Text = sane_strstatus(code);
        result.Frame = {};
        return result;
    };

    TScanFrame& frame = result.Frame;
    frame.Resolution = GetResolution();
    // Three-pass scanners send the colours as separate frames: each is collected into its plane.
    std::vector<std::uint8_t> planes[3];
    int planeCount = 0;
    SANE_Parameters p {};
    bool first = true;
    do {
        // Polled before every start, so a cancel between two colour passes does not set off
        // another pass.
        if (cancel.load()) {
            sane_cancel(h);
            result.Status = TPageStatus::Cancelled;
            return result;
        }
        const SANE_Status started = sane_start(h);
        if (started != SANE_STATUS_GOOD) {
            // A refusal before the first frame means that no page began, as with an empty feeder.
            // Later it means that a page broke off between its colour passes.
            return failed(first ? TPageStatus::StartFailed : TPageStatus::ReadFailed, started);
        }
        const SANE_Status got = sane_get_parameters(h, &p);
        if (got != SANE_STATUS_GOOD) {
            return failed(TPageStatus::ReadFailed, got);
        }
        // The code below divides by bytes_per_line and knows just these three depths. One-bit RGB
        // has no layout in TScanFrame.
        if ((p.depth != 1 && p.depth != 8 && p.depth != 16) || p.bytes_per_line <= 0 || p.pixels_per_line <= 0
            || (p.format == SANE_FRAME_RGB && p.depth == 1)) {
            return failed(TPageStatus::ReadFailed, SANE_STATUS_UNSUPPORTED);
        }
        std::vector<std::uint8_t> data;
        // SANE gives -1 lines when the height is not known in advance, so this is only a hint for
        // the reservation. The real height comes from the bytes received.
        if (p.lines > 0) {
            data.reserve(std::size_t(p.bytes_per_line) * std::size_t(p.lines));
        }
        std::vector<std::uint8_t> buffer(64 * 1024);
        while (true) {
            SANE_Int length = 0;
            const SANE_Status read = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &length);
            // Ends the frame, not the page; last_frame decides whether another one follows.
            if (read == SANE_STATUS_EOF) {
                break;
            }
            if (read != SANE_STATUS_GOOD) {
                return failed(TPageStatus::ReadFailed, read);
            }
            // A read may deliver less than the buffer holds, so only length bytes are valid.
            data.insert(data.end(), buffer.begin(), buffer.begin() + length);
            // Checked once data has come rather than right after the start: back ends whose reader
            // thread is cancelled while it is still setting up (SANE's test back end, inside
            // malloc) deadlock in sane_cancel.
            if (cancel.load()) {
                sane_cancel(h);
                result.Status = TPageStatus::Cancelled;
                result.Frame = {};
                return result;
            }
        }
        // Rows as the frame keeps them: 16-bit samples (host order) cut to their high byte.
        const std::size_t rows = data.size() / std::size_t(p.bytes_per_line);
        const std::size_t samples = p.format == SANE_FRAME_RGB ? 3 : 1;
        const std::size_t width = std::size_t(p.pixels_per_line);
        // The row without the device's padding, as BytesPerLine computes it. A width of 10 takes 2
        // bytes in line art, 10 in grey and 30 in RGB.
        const std::size_t outLine = p.depth == 1 ? (width + 7) / 8 : width * samples;
        std::vector<std::uint8_t> plane(rows * outLine);
        for (std::size_t y = 0; y < rows; ++y) {
            const std::uint8_t* in = data.data() + y * std::size_t(p.bytes_per_line);
            std::uint8_t* out = plane.data() + y * outLine;
            if (p.depth == 16) {
                for (std::size_t i = 0; i < outLine; ++i) {
                    std::uint16_t sample = 0;
                    // Copied with memcpy because it needs no alignment. The shift then keeps the
                    // high byte on either byte order: 0x12AB gives 0x12.
                    std::memcpy(&sample, in + 2 * i, 2);
                    out[i] = std::uint8_t(sample >> 8);
                }
            } else {
                // The smaller of the two lengths skips the device's padding and keeps the read
                // inside its row. Bytes that a short row lacks stay zero.
                std::memcpy(out, in, std::min(outLine, std::size_t(p.bytes_per_line)));
            }
        }
        frame.Width = std::uint32_t(width);
        frame.Height = std::uint32_t(rows);
        frame.Depth = p.depth == 1 ? 1 : 8;
        if (p.format == SANE_FRAME_GRAY || p.format == SANE_FRAME_RGB) {
            frame.Channels = int(samples);
            frame.Pixels = std::move(plane);
        } else if (p.format >= SANE_FRAME_RED && p.format <= SANE_FRAME_BLUE) {
            // SANE numbers red, green and blue in sequence, so the difference is the plane's index
            // from 0 to 2, whatever order the passes come in.
            planes[p.format - SANE_FRAME_RED] = std::move(plane);
            ++planeCount;
        } else {
            return failed(TPageStatus::ReadFailed, SANE_STATUS_UNSUPPORTED);
        }
        first = false;
    } while (!p.last_frame);

    if (planeCount > 0) {
        // Separate colours make a page only as three frames, and the interleaving below works on
        // whole bytes, so line-art passes are refused.
        if (planeCount != 3 || frame.Depth != 8) {
            return failed(TPageStatus::ReadFailed, SANE_STATUS_UNSUPPORTED);
        }
        const std::size_t pixels = std::size_t(frame.Width) * frame.Height;
        frame.Channels = 3;
        frame.Pixels.assign(pixels * 3, 0);
        for (std::size_t c = 0; c < 3; ++c) {
            // A plane with fewer samples than the page has pixels leaves the rest of its channel
            // at zero.
            const std::size_t n = std::min(pixels, planes[c].size());
            for (std::size_t i = 0; i < n; ++i) {
                // Interleaves the planes: the green sample (c = 1) of pixel 2 goes to byte 2 * 3 +
                // 1 = 7.
                frame.Pixels[i * 3 + c] = planes[c][i];
            }
        }
    }
    return result;
}

} // namespace lark
