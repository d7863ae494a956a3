// What the benchmarks that print share: a private CUPS server started for the run (the test
// fixture's script, LARK_CUPS_FIXTURE) and this process's resident memory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "support/PrivateCups.h"

namespace lark::bench {

// This process's resident size now, or its peak since ResetPeak ("VmRSS" or "VmHWM"), in MiB.
inline double ResidentMiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::atof(line.c_str() + prefix.size()) / 1024.0;
    return 0;
}

inline void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The private server for the run, started in a new folder named after prefix and stopped by its
// pid when the object goes; the spooler clients of this process use it.
class TBenchCups
{
public:
    explicit TBenchCups(const std::string& prefix)
    {
        namespace fs = std::filesystem;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        FFolder = pattern;
        // The server's filters run as its own user, which must reach the state folder inside.
        fs::permissions(FFolder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The spooler's clients read the user's lpoptions; a home of its own keeps the real one out.
        fs::create_directories(FFolder / "home");
        ::setenv("HOME", (FFolder / "home").c_str(), 1);
        RunProgram({ "bash", LARK_CUPS_FIXTURE, "start", (FFolder / "cups").string() });
        PrivateCups() = ReadPrivateCups((FFolder / "cups" / "env").string());
        if (PrivateCups().Server.empty())
            return;
        ::setenv("CUPS_SERVER", PrivateCups().Server.c_str(), 1);
        ::unsetenv("LPDEST");
        ::unsetenv("PRINTER");
    }
    ~TBenchCups()
    {
        if (FFolder.empty())
            return;
        RunProgram({ "bash", LARK_CUPS_FIXTURE, "stop", (FFolder / "cups").string() });
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }
    TBenchCups(const TBenchCups&) = delete;
    TBenchCups& operator=(const TBenchCups&) = delete;

    bool Running() const { return !PrivateCups().Server.empty(); }

private:
    std::filesystem::path FFolder;
};

} // namespace lark::bench
