// The machine's serial ports, listed from /dev and the kernel's tty class. Any thread.
#pragma once

#include <string>
#include <vector>

namespace lark {

// The device paths of the serial ports under devRoot ("/dev/ttyS0", "/dev/ttyUSB0", ...): the
// 8250-style ports ttyS* that have a UART behind them (their "type" under sysTtyRoot is not 0, so
// the dozens of unconnected ttyS nodes stay out), and every ttyUSB*, ttyACM* and rfcomm* node.
// Grouped in that order, each group in the order of its numbers. Pseudo terminals and consoles
// are never listed. Entries that cannot be read are left out; a missing folder gives an empty
// list. Never throws; opens no device.
std::vector<std::string> ListSerialPorts(const std::string& devRoot = "/dev",
                                         const std::string& sysTtyRoot = "/sys/class/tty");

} // namespace lark
