// Fuzzes the text-message path of the router: request parsing, ids, types, "data", dispatch to
// handlers and follow-ups. The input is split at NUL bytes into the messages of one connection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    lark::fuzz::TFuzzSession session;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string::npos) {
            end = input.size();
        }
        session.DeliverText(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
