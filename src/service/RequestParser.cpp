// The request parser: nlohmann's DOM builder behind a SAX filter that watches the top-level "id".
#include "service/RequestParser.h"

#include <algorithm>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace lark {

namespace {

// Forwards the parser's SAX events to nlohmann's DOM builder and changes one case: a whole number
// in the top-level id that arrives as a float because it does not fit 64 bits. Depth and InId,
// kept up to date by the key, start and end events, tell the float event whether it is in that
// place. ParseRequest drives the filter over the text and returns the built value, or a discarded
// one when parsing stops.
class TRequestSax : public nlohmann::json_sax<Json>
{
public:
    explicit TRequestSax(Json& result) : Dom(result, false) { }

    bool null() override { return Dom.null(); }
    bool boolean(bool value) override { return Dom.boolean(value); }
    bool number_integer(number_integer_t value) override { return Dom.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) override { return Dom.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) override
    {
        // The text decides: 18446744073709551616 (2^64) is stored as a string, while 1.5 and 1e3
        // stay floats. Inside an array under id, Depth is 2 and the number stays a float too.
        if (Depth == 1 && InId && IsIntegerText(text)) {
            string_t digits = text;
            return Dom.string(digits);
        }
        return Dom.number_float(value, text);
    }
    bool string(string_t& value) override { return Dom.string(value); }
    bool binary(binary_t& value) override { return Dom.binary(value); }
    bool start_object(std::size_t elements) override
    {
        ++Depth;
        return Dom.start_object(elements);
    }
    bool key(string_t& name) override
    {
        // Set again at each key, so an id key in a nested object, at Depth 2, does not count.
        InId = Depth == 1 && name == "id";
        return Dom.key(name);
    }
    bool end_object() override
    {
        --Depth;
        return Dom.end_object();
    }
    bool start_array(std::size_t elements) override
    {
        ++Depth;
        return Dom.start_array(elements);
    }
    bool end_array() override
    {
        --Depth;
        return Dom.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        // False ends the parse without throwing.
        return false;
    }

private:
    static bool IsIntegerText(const string_t& text)
    {
        std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
        return i < text.size()
            && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    }

    // nlohmann's own DOM builder (the one Json::parse uses); pinned to nlohmann 3.11.
    nlohmann::detail::json_sax_dom_parser<Json> Dom;
    int Depth = 0;
    bool InId = false;
};

} // namespace

Json ParseRequest(const std::string& text)
{
    Json result;
    TRequestSax sax(result);
    if (!Json::sax_parse(text, &sax)) {
        // The builder may have filled part of result before the error, so a fresh discarded value
        // is returned instead.
        return Json(Json::value_t::discarded);
    }
    return result;
}

} // namespace lark
