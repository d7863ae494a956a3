// The font families through fontconfig.
#include "platform/FontList.h"

#include <algorithm>
#include <map>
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

std::vector<std::string> SortFontFamilies(const std::vector<TFontFace>& faces)
{
    struct TFamily
    {
        std::string Key, Name;
        std::vector<std::string> FoundryKeys, Foundries;
    };
    std::vector<TFamily> families;
    std::map<std::string, std::size_t> byKey;
    const auto add = [&](const std::string& name, const std::string& foundry) {
        if (name.empty())
            return;
        const std::string key = Folded(name);
        auto found = byKey.find(key);
        if (found == byKey.end()) {
            found = byKey.emplace(key, families.size()).first;
            families.push_back({ key, name, {}, {} });
        }
        TFamily& family = families[found->second];
        const std::string foundryKey = Folded(foundry);
        if (std::find(family.FoundryKeys.begin(), family.FoundryKeys.end(), foundryKey)
            == family.FoundryKeys.end()) {
            family.FoundryKeys.push_back(foundryKey);
            family.Foundries.push_back(foundry);
        }
    };
    for (const TFontFace& face : faces)
        add(face.Family, face.Foundry);
    // The GUI adds the generic families after the fonts, without a foundry.
    for (const char* generic : { "Serif", "Sans Serif", "Monospace" })
        add(generic, "");

    // Stable, so that among spellings of one family the first one met stays first.
    std::stable_sort(families.begin(), families.end(),
                     [](const TFamily& a, const TFamily& b) { return a.Key < b.Key; });
    std::vector<std::string> names;
    for (const TFamily& family : families) {
        if (family.Foundries.size() == 1) {
            names.push_back(family.Name);
            continue;
        }
        for (const std::string& foundry : family.Foundries) {
            std::string name = foundry.empty() ? family.Name : family.Name + " [" + foundry + "]";
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<std::string> GetFontFamilies()
{
    if (!FcInit())
        return {};
    std::unique_ptr<FcPattern, TFcPatternFree> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, TFcObjectSetFree> objects(
        FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_STYLE, FC_FOUNDRY, nullptr));
    if (!pattern || !objects)
        return {};
    std::unique_ptr<FcFontSet, TFcFontSetFree> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
    if (!fonts)
        return {};
    std::vector<TFontFace> faces;
    for (int i = 0; i < fonts->nfont; ++i) {
        const FcPattern* font = fonts->fonts[i];
        const std::string family = Value(font, FC_FAMILY, 0);
        if (family.empty())
            continue;
        const std::string foundry = Value(font, FC_FOUNDRY, 0);
        faces.push_back({ family, foundry });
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
                faces.push_back({ other, foundry });
        }
    }
    return SortFontFamilies(faces);
}

} // namespace lark
