// pdfinfo's fields of a PDF held in memory, for tests that check the PDFs they receive.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lark::test {

// "Pages" → "1", "Page size" → "612 x 792 pts (letter)", ...; empty when pdfinfo refuses the file.
inline std::map<std::string, std::string> PdfInfo(const std::vector<std::uint8_t>& pdf)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/pdfinfo-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdf.data()), std::streamsize(pdf.size()));

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = "pdfinfo";
    std::vector<char*> argv { program.data(), path.data(), nullptr };
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "pdfinfo", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, std::size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (spawned == 0) {
        ::waitpid(pid, &status, 0);
    }
    ::unlink(path.c_str());
    std::map<std::string, std::string> fields;
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fields;
    }
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
        }
        start = end + 1;
    }
    return fields;
}

} // namespace lark::test
