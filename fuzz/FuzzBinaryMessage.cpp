// Fuzzes the binary-message path of the router: frame size and magic, the id, the body window and
// the hand-over to job handlers. The input is one frame, delivered twice, so that a handler left
// open also gets it through Receive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    lark::fuzz::TFuzzSession session;
    const std::string frame(reinterpret_cast<const char*>(data), size);
    session.DeliverBinary(frame);
    session.DeliverBinary(frame);
    return 0;
}
