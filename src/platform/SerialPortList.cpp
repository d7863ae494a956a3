// The serial ports from /dev and /sys/class/tty.
#include "platform/SerialPortList.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>

#include <sys/stat.h>

namespace lark {

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 4> kFamilies { "ttyS", "ttyUSB", "ttyACM", "rfcomm" };

// The family index of a node name ("ttyUSB3" → 1), -1 when it is none of them: the rest of the
// name must be a number, so that "ttyS0.lock" or "ttySTM" never count.
int FamilyOf(const std::string& name, unsigned long& number)
{
    for (std::size_t family = 0; family < kFamilies.size(); ++family) {
        const std::string prefix = kFamilies[family];
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9
            || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        number = std::stoul(digits);
        return static_cast<int>(family);
    }
    return -1;
}

// A ttyS node is listed only when the serial core found a UART for it (type 0 is PORT_UNKNOWN).
bool HasUart(const std::string& sysTtyRoot, const std::string& name)
{
    std::ifstream in(sysTtyRoot + "/" + name + "/type");
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    return !line.empty() && line != "0";
}

bool IsCharacterDevice(const fs::path& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

} // namespace

std::vector<std::string> ListSerialPorts(const std::string& devRoot, const std::string& sysTtyRoot)
{
    std::vector<std::tuple<int, unsigned long, std::string>> found;
    std::error_code error;
    for (fs::directory_iterator it(devRoot, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        unsigned long number = 0;
        const int family = FamilyOf(name, number);
        if (family < 0 || !IsCharacterDevice(it->path()))
            continue;
        if (family == 0 && !HasUart(sysTtyRoot, name))
            continue;
        found.emplace_back(family, number, it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> ports;
    for (auto& entry : found)
        ports.push_back(std::move(std::get<2>(entry)));
    return ports;
}

} // namespace lark
