// What poppler's tools read from a PDF held in memory, for tests that check the PDFs they receive.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lark::test {

namespace detail {

// The standard output of a poppler tool run on the PDF, and whether it succeeded.
inline bool RunPdfTool(const char* tool,
                       const std::vector<std::uint8_t>& pdf,
                       std::vector<std::string> arguments,
                       std::string& output)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/pdftool-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdf.data()), std::streamsize(pdf.size()));

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = tool;
    arguments.insert(arguments.begin(), program);
    arguments.push_back(path);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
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
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace detail

// pdfinfo's fields: "Pages" → "1", "Page size" → "612 x 792 pts (letter)", ...; empty when
// pdfinfo refuses the file.
inline std::map<std::string, std::string> PdfInfo(const std::vector<std::uint8_t>& pdf)
{
    std::map<std::string, std::string> fields;
    std::string output;
    if (!detail::RunPdfTool("pdfinfo", pdf, {}, output)) {
        return fields;
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
        }
    }
    return fields;
}

// Bits per component of each image in the PDF, from pdfimages' list.
inline std::vector<int> PdfImageBits(const std::vector<std::uint8_t>& pdf)
{
    std::vector<int> bits;
    std::string output;
    if (!detail::RunPdfTool("pdfimages", pdf, { "-list" }, output)) {
        return bits;
    }
    std::istringstream lines(output);
    std::string line;
    std::getline(lines, line); // the heading and its rule
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream columns(line);
        std::string page, num, type, width, height, color, comp, bpc;
        if (columns >> page >> num >> type >> width >> height >> color >> comp >> bpc) {
            bits.push_back(std::stoi(bpc));
        }
    }
    return bits;
}

} // namespace lark::test
