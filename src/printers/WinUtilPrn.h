// The per-printer record of the CUPS back end and the printer status word: the spooler's state
// and reasons of a queue turned into the Windows status flags that the printer state is read
// from. Used with the printer object, on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DevMode.h"

namespace lark {

// One installed printer.
struct TPrinterDevice
{
    std::string Name;
    // The queue's make and model.
    std::string Driver;
    // The settings record's device name; empty until the printer's settings were read.
    std::string Device;
    // The device URI without user:password.
    std::string Port;
    std::string DefaultPaperName;
    std::int16_t DefaultPaper = 0;
    std::int16_t DefaultBin = 0;
    std::int16_t DefaultDuplex = 0;
    // The printer's current settings for this process, made when it is selected.
    std::unique_ptr<TDevMode> DevMode;
};

// Windows printer status flags.
constexpr std::uint32_t PRINTER_STATUS_PAUSED = 0x1;
constexpr std::uint32_t PRINTER_STATUS_ERROR = 0x2;
constexpr std::uint32_t PRINTER_STATUS_PENDING_DELETION = 0x4;
constexpr std::uint32_t PRINTER_STATUS_PAPER_JAM = 0x8;
constexpr std::uint32_t PRINTER_STATUS_PAPER_OUT = 0x10;
constexpr std::uint32_t PRINTER_STATUS_MANUAL_FEED = 0x20;
constexpr std::uint32_t PRINTER_STATUS_PAPER_PROBLEM = 0x40;
constexpr std::uint32_t PRINTER_STATUS_OFFLINE = 0x80;
constexpr std::uint32_t PRINTER_STATUS_IO_ACTIVE = 0x100;
constexpr std::uint32_t PRINTER_STATUS_BUSY = 0x200;
constexpr std::uint32_t PRINTER_STATUS_PRINTING = 0x400;
constexpr std::uint32_t PRINTER_STATUS_OUTPUT_BIN_FULL = 0x800;
constexpr std::uint32_t PRINTER_STATUS_NOT_AVAILABLE = 0x1000;
constexpr std::uint32_t PRINTER_STATUS_WAITING = 0x2000;
constexpr std::uint32_t PRINTER_STATUS_PROCESSING = 0x4000;
constexpr std::uint32_t PRINTER_STATUS_INITIALIZING = 0x8000;
constexpr std::uint32_t PRINTER_STATUS_WARMING_UP = 0x10000;
constexpr std::uint32_t PRINTER_STATUS_TONER_LOW = 0x20000;
constexpr std::uint32_t PRINTER_STATUS_NO_TONER = 0x40000;
constexpr std::uint32_t PRINTER_STATUS_PAGE_PUNT = 0x80000;
constexpr std::uint32_t PRINTER_STATUS_USER_INTERVENTION = 0x100000;
constexpr std::uint32_t PRINTER_STATUS_OUT_OF_MEMORY = 0x200000;
constexpr std::uint32_t PRINTER_STATUS_DOOR_OPEN = 0x400000;

// The status word of a queue from its IPP printer-state (3 idle, 4 processing, 5 stopped) and
// printer-state-reasons; the server's own "cups-" reasons and "-report" reasons are ignored.
std::uint32_t StatusOfSpoolerState(int ippState, const std::vector<std::string>& reasons);

// The printer state (0 not determined, 1 ready, 2 busy, 3 stopped) of a status word, compared
// as a whole: one flag of the stopped or busy group gives 3 or 2, 0 gives 1 (2 with queued
// jobs), anything else 0.
int PrinterStateOfStatus(std::uint32_t status, int queuedJobs);

} // namespace lark
