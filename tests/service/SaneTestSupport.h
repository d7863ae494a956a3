// Options of SANE's test back end that the scan tests set through the watcher's device set-up.
// The back end keeps option values from one opening of a device to the next.
#pragma once

#include "platform/SaneScanner.h"
#include "service/ScannersWatcher.h"

namespace lark::test {

// Slows every read of the test devices down, so that a scan still runs when the test acts.
inline void SlowReads(TScannersWatcher& watcher)
{
    watcher.SetDeviceSetup([](TSaneDevice& device) {
        device.SetOption("read-limit", "true");
        device.SetOption("read-limit-size", "64");
        device.SetOption("read-delay", "true");
        device.SetOption("read-delay-duration", "20000");
    });
}

// Back to the normal reads.
inline void NormalReads(TScannersWatcher& watcher)
{
    watcher.SetDeviceSetup([](TSaneDevice& device) {
        device.SetOption("read-limit", "false");
        device.SetOption("read-delay", "false");
    });
}

} // namespace lark::test
