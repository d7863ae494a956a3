// The UI texts of the tray window and its boxes, by name, from the translated table.
#include "app/DefaultTexts.h"

#include <utility>

#include "app/UITranslations.h"

namespace lark {

namespace {

void ReplaceAll(std::string& text, std::string_view what, const std::string& value)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + value.size()))
        text.replace(at, what.size(), value);
}

} // namespace

std::string DefaultUIText(std::string_view name)
{
    for (std::size_t i = 0; i < UIKeyCount; ++i) {
        const auto key = static_cast<TUIKey>(i);
        const std::string path = UIKeyPath(key);
        const auto dot = path.rfind('.');
        if (std::string_view(path).substr(dot == std::string::npos ? 0 : dot + 1) == name)
            return UIString(key);
    }
    return std::string(name);
}

std::string SubstitutePort(std::string text, const std::string& value)
{
    ReplaceAll(text, "[PORT]", value);
    ReplaceAll(text, "%s", value);
    return text;
}

} // namespace lark
