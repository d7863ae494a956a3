// What the print-job and job-group handlers share: the folders of a job, the copy of a message that
// waits its turn, the end of the status subscriptions and the manual-duplex prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lark {

class TPrinter;
class TPrintJobsWatcher;
class TStream;

namespace detail {

// Every job subscribed, with the watcher it was subscribed at.
using TJobSubscriptions = std::vector<std::pair<std::uint32_t, std::shared_ptr<TPrintJobsWatcher>>>;

// The folder without trailing separators, as the folders of a job are compared.
std::string WithoutTrailingSeparator(std::string folder);

// A copy of message in a new file at path, positioned at 0 (message is left at 0 too): a message
// may be as large as a frame may be.
std::unique_ptr<TStream> CopyMessageToFile(TStream& message, const std::string& path);

// Ends every subscription, also at the current watcher when it replaced the one subscribed at (it
// took the subscriptions over). Unsubscribe waits for a callback that still runs, so none runs
// once this returns. A failure is reported with what, never raised.
void EndSubscriptions(const TJobSubscriptions& subscriptions,
                      const std::function<std::shared_ptr<TPrintJobsWatcher>()>& current,
                      const std::string& what) noexcept;

// Removes the folders that are job folders (directly in the private temporary folder); any other
// is left in place and reported, as is a removal that fails.
void RemoveJobFolders(const std::set<std::string>& folders) noexcept;

// Shows the manual-duplex prompt (message, or the default text when it is empty) through show and
// gives the printer back the setup it had before: other requests run while the prompt is up and
// may change the printer object. GUI thread.
void ManualDuplexPrompt(const std::string& message,
                        TPrinter& printer,
                        const std::function<void(const std::string&)>& show,
                        const std::string& what);

} // namespace detail
} // namespace lark
