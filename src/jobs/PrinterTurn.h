// The printer object is used by one job at a time. A job that arrives while another holds it (the
// holder may be waiting in a nested event loop of a prompt, a dialog or a blocking step) is
// queued and started later, through MainThread::Post, once the holder has released it: it never
// waits in a nested loop of its own, since nested loops unwind in stack order and the outer job
// could then never finish while the inner one waits. TPrinterSetup takes down how a job set up
// the printer object, so that the job can set it up again after a nested loop in which other
// requests may have changed it. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace lark {

class TPrinter;

class TPrinterTurn
{
public:
    // Whether a job given to Run now would run at once: nobody holds the printer object and no
    // job waits for it.
    static bool Available();

    // Runs job at once, holding the printer object, when Available(); a failure of job then
    // passes through. Otherwise queues job behind the waiting ones and returns false; a queued job
    // runs from the event loop after the previous holder has released the printer object, and
    // its failures go to MainThread::ReportError. A queued job that no longer has anything to do
    // simply returns: the next one follows.
    static bool Run(std::function<void()> job);

    // Whether a job holds the printer object; the jobs waiting for it.
    static bool Held();
    static std::size_t Waiting();
};

// The selection and settings of the printer object that a job's next pass relies on.
class TPrinterSetup
{
public:
    // Takes them down from printer.
    explicit TPrinterSetup(TPrinter& printer);

    // Sets printer up again where it differs from what was taken down: the printer first (when
    // another one has been selected since), then each setting that another request changed.
    // Raises the printer object's text when the printer cannot be selected again.
    void Restore(TPrinter& printer) const;

private:
    std::string FPrinterName;
    std::int64_t FSelection = 0;
    bool FRawMode = false;
    std::string FRawDataType;
    int FCopies = 1;
    int FOrientation = 0;
    std::string FPaper;
    std::string FBin;
    std::string FMediaType;
    std::int32_t FDuplex = 0;
};

} // namespace lark
