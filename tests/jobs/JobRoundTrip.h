// A page that sends print jobs over TLS: the real server with a router per connection from the
// page's origin, the print-job handlers, the print-jobs watcher over the private CUPS server's
// notifications, and a WebSocket client that trusts only the test authority. The GUI thread is
// the test's; the page runs on a thread of its own while the GUI thread serves the server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "JobMessageBuilder.h"

namespace lark::test {

class TJobRoundTrip
{
public:
    // Makes the process's printer object and starts the watcher and the server.
    TJobRoundTrip();
    // Ends the server, the routers and the watcher, then frees the printer object.
    ~TJobRoundTrip();
    TJobRoundTrip(const TJobRoundTrip&) = delete;
    TJobRoundTrip& operator=(const TJobRoundTrip&) = delete;

    // Sends the message as one binary frame with the magic ("iwj\x02" for a job, "iwjg\x02" for
    // a group) and the 8-character id, and returns every text message received up to and with
    // the final one. A failure of the page's side is in Failure.
    std::vector<std::string> Send(const TBytes& message,
                                  const std::string& id,
                                  const std::string& magic = std::string("iwj\x02", 4),
                                  std::chrono::seconds limit = std::chrono::seconds(120));

    // Ends the server and the routers now (their connections' spools with them).
    void EndServer();

    std::string Failure;

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// The names in the private temporary folder.
std::vector<std::string> PrivateTempEntries();

} // namespace lark::test
