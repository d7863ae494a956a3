/*
 * Tests the question whether a website may connect, from the model through the window to the entry
 * point AskSitePermission. The model turns an origin into a site name and a label and decides
 * whether an answer may be stored. Answer returns the decision and, when it is to be remembered,
 * adds the site to allow_list or block_list in the data folder. The tests read these files back;
 * "<missing>" means that nothing was written. Window tests queue their click or key press first,
 * because AskForSite does not return until the window closes.
 */
#include "app/WhiteListAskForm.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/FormsTestSupport.h"
#include "app/WhiteListAskModel.h"
#include "common/Branding.h"
#include "common/Errors.h"

namespace lark {
namespace {

using WhiteListAsk = test::TFormsTest;

TEST_F(WhiteListAsk, TheSiteIsTheHostWithItsPortInLowerCase)
{
    struct TCase
    {
        const char* Origin;
        const char* Site;
        const char* Label;
        bool CanRemember;
    };
    const TCase cases[] = {
        { "https://Example.COM:8443", "example.com:8443", "example.com:8443", true },
        { "HTTPS://EXAMPLE.COM", "example.com", "example.com", true },
        { "https://a.b", "a.b", "a.b", true },
        { "shop.example", "shop.example", "shop.example", true },
        { "http://[::1]:8080", "::1:8080", "::1:8080", true },
        { "", "", "Unknown Website", false },
        { "file://", "", "Unknown Website", false },
        // Sandboxed frames and local files of every site send this one origin.
        { "null", "null", "null", false },
    };
    for (const auto& c : cases) {
        const TWhiteListAskModel model(c.Origin);
        EXPECT_EQ(model.Site(), c.Site) << c.Origin;
        EXPECT_EQ(model.SiteLabel(), c.Label) << c.Origin;
        EXPECT_EQ(model.CanRemember(), c.CanRemember) << c.Origin;
    }
    // A malformed origin raises instead of giving a site. The entry point lets the error through,
    // so its callers must expect an exception besides true and false.
    EXPECT_THROW(TWhiteListAskModel("https://exa mple.com"), EConvertError);
    EXPECT_THROW(AskSitePermission("https://[::1"), EConvertError);
}

TEST_F(WhiteListAsk, ARememberedAnswerGoesToItsList)
{
    const TWhiteListAskModel model("https://Shop.Example:8443");
    // Without remembering, the answer just comes back and no list file is created.
    EXPECT_TRUE(model.Answer(true, false));
    EXPECT_FALSE(model.Answer(false, false));
    EXPECT_EQ(Read(DataFile("allow_list")), "<missing>");

    EXPECT_TRUE(model.Answer(true, true));
    EXPECT_EQ(Read(DataFile("allow_list")), "shop.example:8443\r\n");
    EXPECT_FALSE(TWhiteListAskModel("evil.example").Answer(false, true));
    EXPECT_EQ(Read(DataFile("block_list")), "evil.example\r\n");

    // Never stored: nothing could tell one opaque origin from another.
    EXPECT_TRUE(TWhiteListAskModel("null").Answer(true, true));
    EXPECT_TRUE(TWhiteListAskModel("").Answer(true, true));
    EXPECT_EQ(Read(DataFile("allow_list")), "shop.example:8443\r\n");
    EXPECT_TRUE(FPrompt.Calls().empty());
}

TEST_F(WhiteListAsk, AnAnswerThatCannotBeStoredIsShownAndStillStands)
{
    // A directory under the list's name makes writing the list fail.
    std::filesystem::create_directory(DataFile("allow_list"));
    EXPECT_TRUE(TWhiteListAskModel("shop.example").Answer(true, true));
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    const auto& box = FPrompt.Calls()[0];
    EXPECT_EQ(box.Caption, ProductName);
    // Only the start of the message is fixed. The reason that follows may differ between systems,
    // so the next check merely asks that there is one.
    EXPECT_EQ(box.Text.rfind("Cannot write to Allow/Block Lists: ", 0), 0u) << box.Text;
    EXPECT_GT(box.Text.size(), std::string("Cannot write to Allow/Block Lists: ").size());
    EXPECT_EQ(box.Type, TMsgDlgType::mtError);
}

// The window, offscreen: what it shows while it waits, and how each way of closing it answers.
class WhiteListAskWindow : public test::TFormsTest
{
protected:
    // What the window showed, copied while it was open, because the form is gone once Ask returns.
    struct TSeen
    {
        QString Site;
        bool RememberHidden = false;
    };

    // Runs AskForSite while act closes the window from inside its modal loop.
    bool
    Ask(const std::string& origin, const std::function<void(TWhiteListAskForm&)>& act, TSeen* seen = nullptr)
    {
        TWhiteListAskForm form;
        // Queued before the modal loop starts and run inside it. The references stay valid, since
        // Ask is still waiting in AskForSite at that time. With the form as context, Qt drops the
        // call if the form is destroyed first.
        QTimer::singleShot(0, &form, [&] {
            if (seen) {
                seen->Site = form.findChild<QLabel*>("lblSite")->text();
                // isHidden tells whether the box itself was hidden, whatever the state of its
                // parent window.
                seen->RememberHidden = form.findChild<QCheckBox*>("chkRemember")->isHidden();
            }
            act(form);
        });
        return form.AskForSite(origin);
    }
    static void Click(TWhiteListAskForm& form, const char* name)
    {
        form.findChild<QPushButton*>(name)->click();
    }
    static void Remember(TWhiteListAskForm& form)
    {
        form.findChild<QCheckBox*>("chkRemember")->setChecked(true);
    }
};

TEST_F(WhiteListAskWindow, OnlyAllowAllowsAndTheRememberedAnswerIsStored)
{
    TSeen seen;
    EXPECT_TRUE(Ask(
        "https://Shop.Example:8443",
        [](auto& form) {
            // With LARK_TEST_ARTEFACTS set, a picture of the window is saved there. That must
            // happen before the click, which closes the window.
            if (const char* artefacts = std::getenv("LARK_TEST_ARTEFACTS")) {
                std::filesystem::create_directories(artefacts);
                EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(artefacts) + "/site-question.png"));
            }
            Click(form, "btnAllow");
        },
        &seen));
    EXPECT_EQ(seen.Site, "shop.example:8443");
    EXPECT_FALSE(seen.RememberHidden);
    EXPECT_EQ(Read(DataFile("allow_list")), "<missing>");

    EXPECT_FALSE(Ask("https://a.example", [](auto& form) { Click(form, "btnBlock"); }));
    // Escape counts as a refusal, just like the Block button.
    EXPECT_FALSE(Ask("https://b.example", [](auto& form) { QTest::keyClick(&form, Qt::Key_Escape); }));

    EXPECT_TRUE(Ask("https://c.example", [](auto& form) {
        Remember(form);
        Click(form, "btnAllow");
    }));
    EXPECT_EQ(Read(DataFile("allow_list")), "c.example\r\n");
    // "Don't ask again" and the close button: the site is blocked for good.
    EXPECT_FALSE(Ask("https://d.example:81", [](auto& form) {
        Remember(form);
        form.close();
    }));
    EXPECT_FALSE(Ask("https://e.example", [](auto& form) {
        Remember(form);
        QTest::keyClick(&form, Qt::Key_Escape);
    }));
    // Both ways of closing were stored, in order, one site per line. a.example and b.example are
    // absent because their refusals were not to be remembered.
    EXPECT_EQ(Read(DataFile("block_list")), "d.example:81\r\ne.example\r\n");
}

TEST_F(WhiteListAskWindow, AnOriginWithoutAHostOffersNoRemembering)
{
    TSeen seen;
    // A site without a name can still be allowed for this one time; only the remembering is
    // withheld.
    EXPECT_TRUE(Ask(
        "", [](auto& form) { Click(form, "btnAllow"); }, &seen));
    EXPECT_EQ(seen.Site, "Unknown Website");
    EXPECT_TRUE(seen.RememberHidden);
    EXPECT_EQ(Read(DataFile("allow_list")), "<missing>");
}

TEST_F(WhiteListAskWindow, TheWindowShowsTheTranslatedTexts)
{
    {
        // This window is built before the Hebrew file is loaded and the second one after it, so
        // the two show the default and the translated state.
        TWhiteListAskForm form;
        EXPECT_EQ(form.windowTitle().toStdString(), ProductName);
        EXPECT_EQ(form.findChild<QLabel*>("Label1")->text().toStdString(),
                  "This website is trying to connect to " + ProductName);
        EXPECT_EQ(form.findChild<QCheckBox*>("chkRemember")->text(), "Don't ask again for this site");
        // In a Qt dialog, Enter presses the default button, which here is the one that allows.
        EXPECT_TRUE(form.findChild<QPushButton*>("btnAllow")->isDefault());
        EXPECT_EQ(form.layoutDirection(), Qt::LeftToRight);
    }
    const std::string folder = GetDataFolder() + "langs/";
    ForceFolder(folder);
    SaveFileAtomic(GetLanguageFileName(folder, "he"), R"({"main": {"btnWebsiteBlock": "חסום"}})");
    LoadTranslations("he", folder);
    TWhiteListAskForm form;
    EXPECT_EQ(form.findChild<QPushButton*>("btnBlock")->text(), QString::fromUtf8("חסום"));
    // The file translates only one button; the direction follows from the language, not from the
    // number of texts.
    EXPECT_EQ(form.layoutDirection(), Qt::RightToLeft);
}

// Offscreen nobody could answer: the entry point refuses at once instead of waiting.
TEST_F(WhiteListAskWindow, WithoutAScreenTheSiteIsRefusedWithoutAWindow)
{
    EXPECT_FALSE(AskSitePermission("https://shop.example"));
    // The refusal is not stored, so the site is not blocked for good just because no screen was
    // there.
    EXPECT_EQ(Read(DataFile("block_list")), "<missing>");
}

} // namespace
} // namespace lark
