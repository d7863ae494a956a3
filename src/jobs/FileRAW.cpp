// Raw payloads to the printer's raw document.
#include "jobs/FileRAW.h"

#include <vector>

#include "common/Stream.h"
#include "printers/CorPrinters.h"

namespace lark {

namespace {

// Copies a file's bytes unchanged into one raw printer document, repeated once per copy. Print
// reads pieces of at most this size, 1 MiB, into one buffer, and WriteAll pushes each piece on
// until the printer has taken all of it.
constexpr std::size_t ChunkSize = 1 << 20;

void WriteAll(TPrinter& printer, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        std::int32_t written = 0;
        const auto count = static_cast<std::int32_t>(size);
        // A partial write is normal: of 1000 bytes with 600 taken, the next pass offers 400. Zero
        // taken must raise, or the loop would never end.
        if (!printer.Write(data, count, written) || written <= 0 || written > count)
            throw EPrinter("The printer did not take the raw data");
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

std::unique_ptr<TFileBase> TJobFileRAW::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileRAW>(FilePath(), printer, *this);
}

std::uint32_t TFileRAW::Print()
{
    TFileStream file(FileName, TFileStream::TMode::fmOpenRead);
    Printer->SetRawMode(true);
    const std::int32_t copies = Info ? Info->Copies : 1;
    std::vector<std::uint8_t> buffer(ChunkSize);
    Printer->BeginDoc();
    try {
        for (std::int32_t copy = 0; copy < copies; ++copy) {
            // Without going back to the start, the second copy would find no bytes left.
            file.SetPosition(0);
            while (const std::size_t n = file.Read(buffer.data(), buffer.size()))
                WriteAll(*Printer, buffer.data(), n);
        }
    } catch (...) {
        // No half-written document reaches the printer.
        try {
            if (Printer->GetPrinting())
                Printer->Abort();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    return static_cast<std::uint32_t>(Printer->EndDoc());
}

} // namespace lark
