// Printer descriptors: the type check. The device and printer classes come with their own work;
// until then a valid type gives a descriptor that refuses to print.
#include "jobs/InkwellPrinterParser.h"

#include <nlohmann/json.hpp>

#include "common/Errors.h"

namespace lark {

namespace {

class TPendingPrinter : public TInkwellPrinterParser
{
public:
    void Print(TJobFileInfo&, TPrinter&) override { throw ELarkError("This printer type cannot print yet"); }
};

} // namespace

std::unique_ptr<TInkwellPrinterParser> CreatePrinter(const nlohmann::ordered_json& descriptor, TPrinter&)
{
    std::int64_t type = -1;
    if (descriptor.is_object()) {
        const auto it = descriptor.find("type");
        if (it != descriptor.end() && it->is_number_integer())
            type = it->get<std::int64_t>();
    }
    if (type < 0 || type > 6)
        throw ELarkError("InkwellJob parsing error: Invalid printer type");
    return std::make_unique<TPendingPrinter>();
}

} // namespace lark
