// A printer port: a character device of the kernel's parallel-port printers (/dev/lpN) or USB
// printers (/dev/usb/lpN), written to as a raw byte stream. Any other name is refused, so that a
// job cannot write into a file or another device of the user.
//
// Threads: one object is used by one thread at a time; writes block (bounded), so callers run
// them on a worker.
#pragma once

#include <cstddef>
#include <string>

namespace lark {

class TParallelPort
{
public:
    // Opens the port for writing only: never created, never through a symbolic link, checked to be
    // a printer device after opening, and held exclusively while open. Raises ELarkError
    // 'Could not print to port "<name>"' when any of this fails.
    explicit TParallelPort(const std::string& name);
    ~TParallelPort();
    TParallelPort(const TParallelPort&) = delete;
    TParallelPort& operator=(const TParallelPort&) = delete;

    // Writes all count bytes. Raises ELarkError 'Could not print to port "<name>": <reason>' when
    // the device fails or takes nothing for kParallelWriteTimeoutMs; part of the bytes may then
    // have been written.
    void Write(const void* data, std::size_t count);

private:
    std::string FName;
    int FFd = -1;
};

// How long a write waits for a port that takes nothing (printer off line, out of paper).
constexpr int kParallelWriteTimeoutMs = 30000;

namespace detail {
// For tests only: while accepted, pty slaves (/dev/pts/N) count as printer ports, so that the tests
// can read what a job sent. Process-wide and off unless a test turns it on; no setting and nothing
// a page sends reaches it. Any thread.
void SetParallelPtyAccepted(bool accepted);
} // namespace detail

} // namespace lark
