// An RSA key made ahead of its use, so that the start-up's other steps run while it is made. The
// time one generation takes varies a lot with the primes it meets, so a few generations race on
// worker threads and the first key found is kept; the others are stopped at once.
#pragma once

#include <memory>

#include "service/OpenSslHandles.h"

namespace lark {

class TRsaKeyAhead
{
public:
    // Starts racers generations of a bits-bit key (at least one). Throws ELarkError when no
    // thread can be started.
    explicit TRsaKeyAhead(int bits, unsigned racers = DefaultRacers());
    // Stops the generations still running and waits for their threads.
    ~TRsaKeyAhead();
    TRsaKeyAhead(const TRsaKeyAhead&) = delete;
    TRsaKeyAhead& operator=(const TRsaKeyAhead&) = delete;

    // Waits for the first key and hands it over; nullptr once it has been taken. Throws
    // ELarkError with OpenSSL's reason when every generation failed. One thread at a time.
    TEvpPkeyPtr Take();

    // Half the processors, from one to four.
    static unsigned DefaultRacers();

private:
    struct TState;
    static void Race(TState& state, int bits);
    std::shared_ptr<TState> FState;
};

} // namespace lark
