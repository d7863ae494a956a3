// The print-job and job-group handlers' shared parts.
#include "jobs/detail/JobHandlerSupport.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/Stream.h"
#include "jobs/PrinterTurn.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "service/PrintJobsWatcher.h"

namespace lark::detail {

namespace {

const char* const DefaultDuplexFirst = "First half of the print job has been printed.";
const char* const DefaultDuplexSecond
    = "Please flip over the printed papers for the second side printing and then click [OK];";

} // namespace

std::string WithoutTrailingSeparator(std::string folder)
{
    // Stops at one character so that the root stays "/": "/a//" becomes "/a", and "//" becomes
    // "/".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::unique_ptr<TStream> CopyMessageToFile(TStream& message, const std::string& path)
{
    auto copy = std::make_unique<TFileStream>(path, TFileStream::TMode::fmCreate);
    std::vector<std::uint8_t> buffer(1 << 20);
    message.SetPosition(0);
    // Asks for no more than what is left, so the last block is short: 2.5 MiB go over as 1, 1 and
    // 0.5 MiB. An empty message skips the loop and leaves an empty file.
    for (std::int64_t left = message.GetSize(); left > 0;) {
        const auto count
            = static_cast<std::size_t>(std::min<std::int64_t>(left, std::int64_t(buffer.size())));
        message.ReadBuffer(buffer.data(), count);
        copy->WriteBuffer(buffer.data(), count);
        left -= std::int64_t(count);
    }
    message.SetPosition(0);
    copy->SetPosition(0);
    return copy;
}

void EndSubscriptions(const TJobSubscriptions& subscriptions,
                      const std::function<std::shared_ptr<TPrintJobsWatcher>()>& current,
                      const std::string& what) noexcept
{
    try {
        // Fetched once and held for the whole loop, so the watcher cannot be destroyed while jobs
        // are being unsubscribed from it.
        const std::shared_ptr<TPrintJobsWatcher> now = current();
        for (const auto& [jobId, watcher] : subscriptions) {
            watcher->Unsubscribe(jobId);
            // There may be no current watcher, and when it is still the one subscribed at, the
            // call above has already done the work.
            if (now && now != watcher)
                now->Unsubscribe(jobId);
        }
    } catch (const std::exception& e) {
        MainThread::ReportError("Ending the " + what + "'s subscriptions: " + e.what());
    }
}

void RemoveJobFolders(const std::set<std::string>& folders) noexcept
{
    for (const std::string& folder : folders) {
        // Inside the loop, so that one folder that fails does not keep the others from being
        // removed.
        try {
            // Only a job folder itself ever goes, whatever a file's folder turned out to be.
            const std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
            // Compares text only, after resolving "." and "..". If the private folder is "/run/p",
            // "/run/p/job1" passes, while "/run/p/a/b" does not. Neither does "/run/p/job1/",
            // whose parent path is "/run/p/job1", so folders must come without a trailing
            // separator.
            if (path.parent_path() != std::filesystem::path(GetPrivateTempFolder()).lexically_normal()) {
                MainThread::ReportError("Not a job folder, left in place: " + folder);
                continue;
            }
            RemoveJobFolder(folder);
        } catch (const std::exception& e) {
            // What could not be removed stays; the job still counts as finished.
            MainThread::ReportError(e.what());
        }
    }
}

void ManualDuplexPrompt(const std::string& message,
                        TPrinter& printer,
                        const std::function<void(const std::string&)>& show,
                        const std::string& what)
{
    const std::string text
        = message.empty() ? std::string(DefaultDuplexFirst) + "\r\n" + DefaultDuplexSecond : message;
    // Stays empty when the setup cannot be read; the prompt is then still shown, and nothing is
    // restored after it.
    std::optional<TPrinterSetup> setup;
    try {
        setup.emplace(printer);
    } catch (const std::exception& e) {
        MainThread::ReportError(what + ": the printer's setup could not be read: " + e.what());
    }
    // Returns once the prompt is answered; the setup has to be taken down before this call, as the
    // printer may be changed during it. An exception from show or from Restore goes to the caller.
    show(text);
    if (setup)
        setup->Restore(printer);
}

} // namespace lark::detail
