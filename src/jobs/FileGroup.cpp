// File groups: safe unpacking, the members by kind, and the group's pages mapped onto theirs.
#include "jobs/FileGroup.h"

#include <cerrno>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/JsonText.h"
#include "common/SafePath.h"
#include "common/Stream.h"
#include "devices/FreeBitmap.h"
#include "jobs/FileImage.h"
#include "jobs/FileWPDF.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"
#include "jobs/JobArchiveLimits.h"
#include "jobs/ZipArchive.h"
#include "printers/CorPrinters.h"

namespace lark {

namespace {

const char* const kMetadataCorrupt = "Corrupted File range. Metadata corrupt";

// "group.final.zip" → "group"; a name without "." or beginning with one stays whole.
std::string GroupName(const std::string& fileName)
{
    const auto dot = fileName.find('.');
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

std::string ReadMetadata(const std::string& path)
{
    TFileStream file(path, TFileStream::TMode::fmOpenRead);
    const std::int64_t size = file.GetSize();
    if (size > kMaxArchiveJsonSize)
        throw ELarkError(kMetadataCorrupt);
    std::string text(std::size_t(size), '\0');
    file.ReadBuffer(text.data(), text.size());
    return text;
}

bool IsRegularFile(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The settings of a member: no options of its own, so PDFs and TIFFs print at actual size and
// texts in the default face and size, black, without margins, left aligned, in portrait.
std::unique_ptr<TJobFileInfo> MemberInfo(std::int64_t fileType, const std::string& path)
{
    switch (fileType) {
    case 0:
        return std::make_unique<TJobFileImageInfo>();
    case 1:
        if (TFreeBitmap::CanLoad(path))
            return std::make_unique<TJobFileImageInfo>();
        return nullptr;
    case 5: {
        auto pdf = std::make_unique<TJobFilePDFInfo>();
        pdf->Scale = 100;
        return pdf;
    }
    case 6: {
        auto text = std::make_unique<TJobFileTXTInfo>();
        text->MarginLeft = text->MarginTop = text->MarginRight = text->MarginBottom = 0;
        return text;
    }
    case 8:
        return std::make_unique<TJobFileTIFInfo>();
    default:
        throw ELarkError("Invalid File Range. File " + path + " not supported");
    }
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

} // namespace

std::unique_ptr<TFileBase> TJobFileGroupInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileGroup>(FilePath(), printer, *this);
}

TFileGroup::TFileGroup(std::string path, TPrinter& printer, TJobFileGroupInfo& info)
    : TFileBase(std::move(path), printer, info)
{
    Unpack();
}

TFileGroup::~TFileGroup() = default;

void TFileGroup::Unpack()
{
    const std::filesystem::path archive(FileName);
    const std::string folder
        = (archive.parent_path() / (GroupName(archive.filename().string()) + "_files")).string();
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw ELarkError("Could not create the group file folder");

    {
        TFileStream stream(FileName, TFileStream::TMode::fmOpenRead);
        // Opening checks every entry's name, kind and size, so an unsafe archive or a bomb is
        // refused before anything is written; then only metadata and named members come out.
        try {
            TZipArchive zip(stream, folder);
            if (!zip.Extract("metadata.json"))
                throw ELarkError("Corrupted File range. Metadata file missing");
            const std::string text = ReadMetadata(folder + "/metadata.json");
            const Json metadata = [&] {
                try {
                    return Json::parse(text);
                } catch (const Json::exception& e) {
                    throw ELarkError(e.what());
                }
            }();
            if (!metadata.is_array())
                throw ELarkError(kMetadataCorrupt);
            for (const Json& element : metadata) {
                if (!element.is_object())
                    throw ELarkError(kMetadataCorrupt);
                const auto name = element.find("file_name");
                const auto type = element.find("file_type");
                if (name == element.end() || type == element.end() || !name->is_string() || name->empty()
                    || !type->is_number_integer())
                    throw ELarkError(kMetadataCorrupt);
                const std::string fileName = name->get<std::string>();
                const std::string memberPath = JoinSafePath(folder, fileName);
                if (!zip.Extract(fileName) || !IsRegularFile(memberPath))
                    throw ELarkError("Corrupted file range. " + memberPath + " not found");
                // A count past the signed range is no kind either.
                const std::int64_t fileType = type->is_number_unsigned()
                        && type->get<std::uint64_t>()
                            > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                    ? -1
                    : type->get<std::int64_t>();
                TMember member;
                member.Info = MemberInfo(fileType, memberPath);
                if (!member.Info)
                    continue;
                member.Info->Folder = folder + "/";
                member.Info->FileName = fileName;
                member.File = member.Info->CreateFile(*Printer);
                Members.push_back(std::move(member));
            }
        } catch (const EZipError& e) {
            throw ELarkError(std::string("Corrupted File range. ") + e.what());
        }
    }
}

std::int32_t TFileGroup::GetPageCount()
{
    if (PageCount != 0)
        return PageCount;
    std::int64_t total = 0;
    for (TMember& member : Members) {
        member.PageCount = member.File->GetPageCount();
        total += std::max<std::int32_t>(member.PageCount, 0);
    }
    PageCount = std::int32_t(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    return PageCount;
}

void TFileGroup::Flush(TMember& member, const std::vector<std::string>& batch)
{
    auto* pages = dynamic_cast<TJobFileInfoDuplexable*>(member.Info.get());
    if (!pages) {
        // An image has its one page, whatever the batch holds.
        member.File->Print();
        return;
    }
    // As PrintFile would for one pass; the job-id lookup it adds is skipped, since members report
    // no job of their own.
    pages->Range = Joined(batch);
    member.File->PrintPages(TFileBase::ExpandRange(pages->Range, false, false, 0));
}

std::uint32_t TFileGroup::PrintPages(const std::vector<std::string>& pages)
{
    GetPageCount();
    Printer->BeginDoc();
    try {
        std::vector<std::string> batch;
        std::size_t current = 0;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            std::int64_t page = 0;
            if (!ParseDecimalDigits(pages[i], page))
                throw EConvertError("'" + pages[i] + "' is not a valid integer value");
            // The member that holds group page p, and its pages before it.
            std::size_t j = 0;
            std::int64_t before = 0;
            while (j < Members.size() && Members[j].PageCount < page - before) {
                before += Members[j].PageCount;
                ++j;
            }
            if (j == Members.size() || page < 1)
                throw ELarkError("Invalid Page Range");
            if (i == 0)
                current = j;
            if (j != current) {
                Flush(Members[current], batch);
                Printer->NewPage();
                current = j;
                batch.clear();
            }
            batch.push_back(std::to_string(page - before));
        }
        if (pages.empty()) {
            Printer->Abort();
            return 0;
        }
        Flush(Members[current], batch);
        return static_cast<std::uint32_t>(Printer->EndDoc());
    } catch (...) {
        // A group that failed half-way reaches no paper, as with every drawn file.
        try {
            if (Printer->GetPrinting())
                Printer->Abort();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

} // namespace lark
