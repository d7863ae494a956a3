// The request types of text requests with their type codes, and the kinds of binary frames.
#pragma once

#include <array>
#include <string_view>

namespace lark {

struct TMessageType
{
    std::string_view Type;
    int Code;
};

// Compared in this order; the first equal entry wins.
inline constexpr std::array<TMessageType, 30> MessageTypes { {
    { "about", 3 },
    { "update", 4 },
    { "printers_list", 5 },
    { "printers_complete_list", 6 },
    { "ping", 8 },
    { "fonts_list", 9 },
    { "serial", 10 },
    { "scan_job", 2 },
    { "serial_ports_list", 11 },
    { "scanner_list", 12 },
    { "mac_address", 18 },
    { "get_default_paper_name", 20 },
    { "get_default_tray_name", 21 },
    { "get_paper_info", 22 },
    { "get_papers", 23 },
    { "get_trays", 24 },
    { "get_user", 19 },
    { "on_printer_modification", 14 },
    { "on_printer_deletion", 16 },
    { "on_printer_creation", 13 },
    { "session_certificate", 17 },
    { "tcp", 25 },
    { "bt", 27 },
    { "bt_devices_list", 26 },
    { "refresh_printers", 15 },
    { "get_media_types", 28 },
    { "get_device_id", 29 },
    { "printer_delete_jobs", 30 },
    { "ipp_message", 31 },
    { "sites_manager", 32 },
} };

// Kinds of binary frames; they share the code space of the text request types.
inline constexpr int BinaryKindPrintJob = 0;
inline constexpr int BinaryKindPrintJobGroup = 1;

// The code of a request type, -1 when there is none.
constexpr int MessageTypeCode(std::string_view type)
{
    for (const TMessageType& entry : MessageTypes) {
        if (entry.Type == type) {
            return entry.Code;
        }
    }
    return -1;
}

} // namespace lark
