// The font families through fontconfig.
#include "platform/FontList.h"

#include <algorithm>
#include <memory>

#include <fontconfig/fontconfig.h>

namespace lark {

namespace {

struct TFcPatternFree
{
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct TFcObjectSetFree
{
    void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct TFcFontSetFree
{
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// ASCII case folding: family names that differ only there are one family for the GUI as well.
std::string Folded(const std::string& text)
{
    std::string folded = text;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// The index-th value of a text property; fallback when the font has none.
std::string Value(const FcPattern* font, const char* property, int index, const std::string& fallback = {})
{
    FcChar8* value = nullptr;
    if (FcPatternGetString(font, property, index, &value) != FcResultMatch || !value)
        return fallback;
    return reinterpret_cast<const char*>(value);
}

} // namespace

std::vector<std::string> SortFontFamilies(std::vector<std::string> names)
{
    for (const char* generic : { "Serif", "Sans Serif", "Monospace" })
        names.emplace_back(generic);
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names)
        if (!name.empty())
            keyed.emplace_back(Folded(name), std::move(name));
    // Stable, so that among spellings of one family the first one met stays first.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> families;
    for (std::size_t i = 0; i < keyed.size(); ++i)
        if (i == 0 || keyed[i].first != keyed[i - 1].first)
            families.push_back(std::move(keyed[i].second));
    return families;
}

std::vector<std::string> GetFontFamilies()
{
    if (!FcInit())
        return {};
    std::unique_ptr<FcPattern, TFcPatternFree> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, TFcObjectSetFree> objects(
        FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_STYLE, nullptr));
    if (!pattern || !objects)
        return {};
    std::unique_ptr<FcFontSet, TFcFontSetFree> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
    if (!fonts)
        return {};
    std::vector<std::string> names;
    for (int i = 0; i < fonts->nfont; ++i) {
        const FcPattern* font = fonts->fonts[i];
        const std::string family = Value(font, FC_FAMILY, 0);
        if (family.empty())
            continue;
        names.push_back(family);
        // A font names itself in several languages (aliases, not listed) and sometimes as a
        // member of a narrower family of the same language with a style of its own ("DejaVu Sans
        // Condensed"), which is listed as a family too.
        const std::string language = Value(font, FC_FAMILYLANG, 0);
        const std::string style = Value(font, FC_STYLE, 0);
        for (int k = 1;; ++k) {
            const std::string other = Value(font, FC_FAMILY, k);
            if (other.empty())
                break;
            const std::string otherLanguage = Value(font, FC_FAMILYLANG, k, language);
            const std::string otherStyle = Value(font, FC_STYLE, k, style);
            if (otherLanguage == language && otherStyle != style)
                names.push_back(other);
        }
    }
    return SortFontFamilies(std::move(names));
}

} // namespace lark
