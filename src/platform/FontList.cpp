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
    std::unique_ptr<FcObjectSet, TFcObjectSetFree> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !objects)
        return {};
    std::unique_ptr<FcFontSet, TFcFontSetFree> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
    if (!fonts)
        return {};
    std::vector<std::string> names;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* family = nullptr;
        // A font may carry its name in several languages; the first one is the one shown.
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
            names.emplace_back(reinterpret_cast<const char*>(family));
    }
    return SortFontFamilies(std::move(names));
}

} // namespace lark
