// Speed of the spaced JSON text form on a printer list and on one long string full of escapes.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/JsonText.h"

namespace {

using lark::Json;

// 50 printers with 10 text fields each and 40 paper names, about the size of a large office's list.
Json MakePrinterList()
{
    Json printers = Json::array();
    for (int i = 0; i < 50; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Office printer %d (2nd floor, room \"B-%d\")", i, i + 100);
        Json papers = Json::array();
        for (int p = 0; p < 40; ++p) {
            char paper[48];
            std::snprintf(paper, sizeof paper, "Paper size %d 210 x %d mm", p, 297 + p);
            papers.push_back(paper);
        }
        printers.push_back({
            { "name", name },
            { "driver", "Generic PostScript Printer Driver v4.2" },
            { "port", "ipp://printer-" + std::to_string(i) + ".local:631/ipp/print" },
            { "location", "Building A / Floor 2 / Room B-" + std::to_string(i + 100) },
            { "comment", "Duplex, stapling\nAsk the front desk for toner" },
            { "share", "PRN" + std::to_string(i) },
            { "status", "Ready" },
            { "server", "\\\\printserver\\queue" + std::to_string(i) },
            { "make", "Generic Büro Drucker Ä4" },
            { "uri", "dnssd://Printer%20" + std::to_string(i) + "._ipp._tcp.local/" },
            { "papers", std::move(papers) },
            { "copies", 999 },
            { "default", i == 0 },
        });
    }
    return { { "id", "42" }, { "type", "message" }, { "data", { { "printers", std::move(printers) } } } };
}

// 64 KiB of text with quotes, backslashes, line ends, tabs and non-ASCII characters.
Json MakeLongString()
{
    const std::string piece = "Line \"quoted\" with C:\\path\\to\\file\tand tab, café 日本\r\n";
    std::string text;
    while (text.size() < 64 * 1024)
        text += piece;
    return text;
}

void BM_ToJSONTextPrinterList(benchmark::State& state)
{
    const Json document = MakePrinterList();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = lark::ToJSONText(document);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ToJSONTextPrinterList);

// The library's own writer on the same document, for scale.
void BM_LibraryDumpPrinterList(benchmark::State& state)
{
    const Json document = MakePrinterList();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = document.dump();
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LibraryDumpPrinterList);

void BM_ToJSONTextLongEscapedString(benchmark::State& state)
{
    const Json document = MakeLongString();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = lark::ToJSONText(document);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ToJSONTextLongEscapedString);

} // namespace
