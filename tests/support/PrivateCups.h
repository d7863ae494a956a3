// The private CUPS server that ctest starts for the tests that print (fixture PrivateCups,
// tests/fixtures/cups/cups-fixture.sh), and the tools those tests use to look at it.
//
// A test binary that needs the server registers TPrivateCupsEnvironment itself, with its own
// LARK_CUPS_ENV_FILE; binaries that do not print never need the fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lark {

// What the fixture wrote to its env file.
struct TPrivateCups
{
    std::string Server; // CUPS_SERVER: host:port of the IPP listener
    std::string Port;
    std::string State; // the server's state folder (out/, capture/)
    std::string Socket; // the Unix socket, for administration
};

// Reads the fixture's env file; every field stays empty when it is missing.
TPrivateCups ReadPrivateCups(const std::string& envFile);

// The server that TPrivateCupsEnvironment has read.
TPrivateCups& PrivateCups();

// Points the spooler clients of this process at the private server.
class TPrivateCupsEnvironment : public ::testing::Environment
{
public:
    explicit TPrivateCupsEnvironment(std::string envFile);
    void SetUp() override;

private:
    std::string FEnvFile;
};

// Runs a program with an argument array and returns what it wrote to standard output (its
// standard error goes to /dev/null). extraEnv entries ("NAME=value") replace or add to this
// process's environment for it.
std::string RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});

// Runs an administration tool (lpadmin, cupsenable, cancel, ...) through the server's Unix socket.
void Admin(const std::vector<std::string>& args);

// The job's attributes as ipptool shows them: name → value text.
std::map<std::string, std::string> JobAttributes(std::int64_t jobId);

// Waits until the server has finished with the job and returns its final state.
std::string FinalJobState(std::int64_t jobId);

// The files the raw queues' capturing listener has written, one per connection.
std::set<std::filesystem::path> Captures();

// Waits (10 s at most) until the listener has written count files that are not in before (a
// capture taken before the job) and returns those it has written; empty when none came.
std::set<std::filesystem::path> CapturesSince(const std::set<std::filesystem::path>& before,
                                              std::size_t count = 1);

} // namespace lark
