/*
 * Checks how user-interface texts are loaded from JSON files, how a locale becomes the language
 * code in a file's name, and how a port number is put into a text. The fixture tests write a file
 * into their own "langs/" folder, call LoadTranslations and read the result back through UIString.
 * The loaded texts and the layout direction live outside the fixture, so a test that loads more
 * than once calls ResetTranslations between loads. The last test sends the files in LARK_LANGS_DIR
 * through the same load.
 */
#include "app/UITranslations.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/FormsTestSupport.h"
#include "common/Errors.h"
#include "support/ScopedEnv.h"

namespace lark {
namespace {

class UITranslations : public test::TFormsTest
{
protected:
    void SetUp() override
    {
        TFormsTest::SetUp();
        FFolder = GetDataFolder() + "langs/";
        ForceFolder(FFolder);
    }
    void WriteFile(const std::string& language, const std::string& content)
    {
        // The stream is a temporary, so the file is closed at the end of this statement and a
        // LoadTranslations right after it sees the whole content. Binary mode keeps the bytes
        // exactly as given.
        std::ofstream(GetLanguageFileName(FFolder, language), std::ios::binary) << content;
    }

    std::string FFolder;
};

std::string Text(TUIKey key)
{
    return UIString(key);
}

TEST_F(UITranslations, WithoutAFileTheEnglishTextsStayAndThePortPlacesAreMarked)
{
    LoadTranslations("de", FFolder);
    EXPECT_EQ(Text(TUIKey::sysMenuWSSPort), "WSS Port: %s");
    EXPECT_EQ(Text(TUIKey::sysMenuWSSWaiting), "WSS is waiting for port %s to be ready...");
    for (std::size_t i = 0; i < UIKeyCount; ++i) {
        const auto key = static_cast<TUIKey>(i);
        // These two were compared above in the form where the port place reads "%s", so they are
        // left out of the comparison with the plain defaults.
        if (key != TUIKey::sysMenuWSSPort && key != TUIKey::sysMenuWSSWaiting) {
            EXPECT_EQ(Text(key), UIDefaultString(key)) << UIKeyPath(key);
        }
    }
    EXPECT_FALSE(UIRightToLeft());
    // A path is the JSON nesting joined by points. The spelling of lblWebsiteUnkown is part of the
    // file format: the German sample in a later test uses the same member name.
    EXPECT_EQ(UIKeyPath(TUIKey::lblWebsiteUnkown), "main.lblWebsiteUnkown");
    EXPECT_EQ(UIKeyPath(TUIKey::btnProxyApply), "settings.tabProxy.btnProxyApply");
    EXPECT_EQ(UIKeyPath(TUIKey::msgInvalidURL), "settings.msgInvalidURL");
}

TEST_F(UITranslations, AHebrewFileWithOneTextChangesOnlyThatTextAndTurnsTheLayout)
{
    WriteFile("he", R"({"main": {"sysMenuQuit": "יציאה"}})");
    LoadTranslations("he", FFolder);
    EXPECT_EQ(Text(TUIKey::sysMenuQuit), "יציאה");
    EXPECT_EQ(Text(TUIKey::sysMenuAbout), "About");
    EXPECT_EQ(Text(TUIKey::sysMenuWSSPort), "WSS Port: %s");
    EXPECT_TRUE(UIRightToLeft());

    ResetTranslations();
    // An empty object is a valid file without texts, so the direction comes from the language code
    // alone: right to left for "ar", left to right for "de".
    WriteFile("ar", "{}");
    LoadTranslations("ar", FFolder);
    EXPECT_TRUE(UIRightToLeft());
    ResetTranslations();
    WriteFile("de", "{}");
    LoadTranslations("de", FFolder);
    EXPECT_FALSE(UIRightToLeft());
}

TEST_F(UITranslations, ValuesAreReadAsTextsAtTheirPaths)
{
    // A UTF-8 byte order mark, as editors write it, is accepted; members of no key are ignored.
    WriteFile("de",
              "\xEF\xBB\xBF"
              R"({
        "main": {"sysMenuAbout": "Über", "sysMenuVersion": 5, "btnWebsiteAllow": true,
                 "btnWebsiteBlock": 1.5, "sysMenuWSSPort": "Port [PORT] / [PORT]",
                 "sysMenuWSSWaiting": "Warten", "lblWebsiteUnkown": "Unbekannt", "noSuchKey": []},
        "settings": {"tabProxy": {"lblProxyHost": "Rechner"}, "msgInvalidURL": "Falsch:",
                     "lblProxyPort": "not at this path", "tabSecCert": 7}
    })");
    LoadTranslations("de", FFolder);
    EXPECT_EQ(Text(TUIKey::sysMenuAbout), "Über");
    // Numbers and booleans are taken over as their JSON spelling: 5 gives "5", true gives "true"
    // and 1.5 gives "1.5".
    EXPECT_EQ(Text(TUIKey::sysMenuVersion), "5");
    EXPECT_EQ(Text(TUIKey::btnWebsiteAllow), "true");
    EXPECT_EQ(Text(TUIKey::btnWebsiteBlock), "1.5");
    // Every [PORT] in the text becomes "%s", here both of them. "Warten" has no such place and is
    // accepted unchanged.
    EXPECT_EQ(Text(TUIKey::sysMenuWSSPort), "Port %s / %s");
    EXPECT_EQ(Text(TUIKey::sysMenuWSSWaiting), "Warten");
    EXPECT_EQ(Text(TUIKey::lblWebsiteUnkown), "Unbekannt");
    EXPECT_EQ(Text(TUIKey::lblProxyHost), "Rechner");
    EXPECT_EQ(Text(TUIKey::msgInvalidURL), "Falsch:");
    // The file holds lblProxyPort directly under "settings", which is not its path, so the English
    // text stays.
    EXPECT_EQ(Text(TUIKey::lblProxyPort), "Port");
    // "tabSecCert" is the number 7 where an object could stand. That does not raise; the text
    // keeps its default.
    EXPECT_EQ(Text(TUIKey::btnSecCertCAOpen), "Open");
}

TEST_F(UITranslations, AFileThatIsNoJsonOrHoldsAValueThatIsNoTextRaises)
{
    // The first content is cut-off JSON. The others parse, but null, an object or an array has no
    // text form, unlike a number or a boolean.
    for (const char* content : { "{\"main\": ", "{\"main\": {\"sysMenuQuit\": null}}",
                                 "{\"main\": {\"sysMenuQuit\": {}}}", "{\"main\": {\"sysMenuQuit\": []}}" }) {
        ResetTranslations();
        WriteFile("de", content);
        EXPECT_THROW(LoadTranslations("de", FFolder), ELarkError) << content;
    }

    // Texts before the failing key keep their new values.
    ResetTranslations();
    WriteFile("de", R"({"main": {"sysMenuAbout": "Über", "sysMenuQuit": null, "sysMenuVersion": "V"}})");
    EXPECT_THROW(LoadTranslations("de", FFolder), ELarkError);
    EXPECT_EQ(Text(TUIKey::sysMenuAbout), "Über");
    // The load stops at sysMenuQuit, so this text stays English although the file has a good value
    // for it. A failed load is not rolled back and can leave a mixture of languages.
    EXPECT_EQ(Text(TUIKey::sysMenuVersion), "Version");
}

TEST_F(UITranslations, TheFileOfAnUnknownLanguageHasTwoPointsAndNoCodeLeavesTheFolder)
{
    // The name is the folder, "lark_ui.", the code and ".json"; an empty code leaves the two
    // points side by side.
    EXPECT_EQ(GetLanguageFileName("/x/langs/", ""), "/x/langs/lark_ui..json");
    WriteFile("", R"({"main": {"sysMenuQuit": "Fin"}})");
    LoadTranslations("", FFolder);
    EXPECT_EQ(Text(TUIKey::sysMenuQuit), "Fin");

    // A code that is not two letters names no file, so a locale cannot point outside "langs".
    ResetTranslations();
    std::ofstream(FFolder + "lark_ui.../x.json") << R"({"main": {"sysMenuQuit": "Escaped"}})";
    LoadTranslations("../x", FFolder);
    EXPECT_EQ(Text(TUIKey::sysMenuQuit), "Quit");
}

TEST(UILanguage, TheLocaleGivesTheCodeOfTheLanguageFiles)
{
    // The part before the region counts, in lower case, so "EN_us" gives "en". "zh", "ja" and "nb"
    // are mapped to the codes "ch", "jp" and "no". A part that is not exactly two letters, such as
    // "C", "deu" or "d1", gives the empty code.
    const std::pair<const char*, const char*> cases[] = {
        { "de_DE.UTF-8", "de" }, { "he_IL", "he" }, { "ar_EG.UTF-8@latin", "ar" },
        { "EN_us", "en" },       { "fr", "fr" },    { "zh_CN.UTF-8", "ch" },
        { "ja_JP", "jp" },       { "nb_NO", "no" }, { "C", "" },
        { "POSIX", "" },         { "C.UTF-8", "" }, { "", "" },
        { "../x", "" },          { "deu_DE", "" },  { "d1_DE", "" },
    };
    for (const auto& [locale, language] : cases)
        EXPECT_EQ(UILanguageOfLocale(locale), language) << locale;

    // Three different languages show which variable was read: LC_ALL wins over LC_MESSAGES, which
    // wins over LANG.
    TScopedEnv all("LC_ALL", "he_IL.UTF-8");
    TScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
    TScopedEnv lang("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(GetUILanguage(), "he");
    {
        // The variables are taken away one by one from the strongest down, so the answer moves
        // from "he" to "de", "fr" and finally the empty code.
        TScopedEnv noAll("LC_ALL", nullptr);
        EXPECT_EQ(GetUILanguage(), "de");
        TScopedEnv noMessages("LC_MESSAGES", nullptr);
        EXPECT_EQ(GetUILanguage(), "fr");
        TScopedEnv noLang("LANG", nullptr);
        EXPECT_EQ(GetUILanguage(), "");
    }
}

// A translated text is never a printf format: only "%s" is filled, every other "%" stays.
TEST(UIPort, OnlyThePortPlacesAreFilled)
{
    EXPECT_EQ(FormatUIPort("WSS Port: %s", 27443), "WSS Port: 27443");
    EXPECT_EQ(FormatUIPort("%s and %s", 8), "8 and 8");
    EXPECT_EQ(FormatUIPort("100% %d %n %x%s", 1), "100% %d %n %x1");
    EXPECT_EQ(FormatUIPort("no port", 1), "no port");
    EXPECT_EQ(RemoveEllipsis("Settings..."), "Settings");
    // Each group of three points goes, wherever it stands. Of the four points after "b" the first
    // three are removed and one remains.
    EXPECT_EQ(RemoveEllipsis("a...b...."), "ab.");
}

// The language files the program ships name every text of the table, so none falls back to
// English unnoticed, and each loads.
TEST_F(UITranslations, TheShippedLanguageFilesNameEveryText)
{
    // Counted so that a folder without matching files fails at the end instead of passing with
    // nothing checked.
    int files = 0;
    for (const auto& item : std::filesystem::directory_iterator(LARK_LANGS_DIR)) {
        const std::string name = item.path().filename().string();
        if (name.rfind("lark_ui.", 0) != 0 || item.path().extension() != ".json")
            continue;
        ++files;
        const auto document = nlohmann::json::parse(ReadWholeFile(item.path().string()));
        for (std::size_t i = 0; i < UIKeyCount; ++i) {
            const std::string path = UIKeyPath(static_cast<TUIKey>(i));
            // The key path becomes a JSON pointer: "main.sysMenuQuit" turns into
            // "/main/sysMenuQuit".
            std::string pointer = "/" + path;
            std::replace(pointer.begin(), pointer.end(), '.', '/');
            const nlohmann::json::json_pointer at(pointer);
            // This has to be an ASSERT, because at() on the next line would throw for a missing
            // member.
            ASSERT_TRUE(document.contains(at)) << name << ": " << path;
            EXPECT_TRUE(document.at(at).is_string()) << name << ": " << path;
        }
        // 8 is the length of "lark_ui." and 5 that of ".json": "lark_ui.de.json" has 15
        // characters, which leaves 2 for "de".
        const std::string language = name.substr(8, name.size() - 8 - 5);
        ResetTranslations();
        EXPECT_NO_THROW(LoadTranslations(language, std::string(LARK_LANGS_DIR))) << name;
        // A text other than the default proves that the file was found and used, since a missing
        // file raises nothing. A new language whose word really is "Quit" would fail here.
        EXPECT_NE(Text(TUIKey::sysMenuQuit), "Quit") << name;
        // A translation of this text that drops the port place fails here, as the number would
        // have nowhere to go.
        EXPECT_NE(Text(TUIKey::sysMenuWSSPort).find("%s"), std::string::npos) << name;
        EXPECT_EQ(UIRightToLeft(), language == "he" || language == "ar") << name;
    }
    EXPECT_GT(files, 0);
}

} // namespace
} // namespace lark
