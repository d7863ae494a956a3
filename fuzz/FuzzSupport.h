// Shared set-up of the router fuzz targets: one session per input over a recording connection,
// with the test handler classes registered.
#pragma once

#include <memory>
#include <string>

namespace lark::fuzz {

class TFuzzSession
{
public:
    // A new connection and router; the first session also starts the application object.
    TFuzzSession();
    // Ends the connection, runs posted work and checks the invariants: every reply is a whole
    // envelope, nothing was sent after the end, every handler is gone. A violation aborts.
    ~TFuzzSession();

    void DeliverText(const std::string& text);
    void DeliverBinary(const std::string& bytes);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

} // namespace lark::fuzz
