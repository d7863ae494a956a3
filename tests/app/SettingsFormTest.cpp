/*
 * Drives the settings window through simulated clicks and key presses, then compares the widgets
 * with the files in the data folder, the stored configuration keys and the messages recorded in
 * FPrompt. Stored values are put in place before the form is built, because its fields are filled
 * from them. Some tests build TSettingsForm directly and inspect it; others call ShowSettingsForm,
 * which blocks while the window is open, so their actions are queued on a zero timer beforehand.
 * Widgets are found by object name, so renaming one in the form breaks the lookups here.
 */
#include "app/SettingsForm.h"

#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/FormsTestSupport.h"
#include "common/Branding.h"

namespace lark {
namespace {

class SettingsWindow : public test::TFormsTest
{
protected:
    TSettingsServices Services() { return SettingsServices(); }
    // A missing or differently typed child is recorded as a failure with its name, but the null
    // pointer is still returned: gtest's ASSERT macros need a void function, so they cannot stop
    // the test from here.
    template<class TWidget>
    static TWidget* Find(QWidget& form, const char* name)
    {
        auto* widget = form.findChild<TWidget*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Copies the texts in row order, so comparing the result also checks order and duplicates.
    static QStringList Items(QListWidget* list)
    {
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->item(i)->text();
        return items;
    }
};

TEST_F(SettingsWindow, TheSettingsWindowEditsTheAllowList)
{
    SaveFileAtomic(DataFile("allow_list"), "kept.example\r\n");
    TSettingsForm form(nullptr, Services());
    form.show();
    auto* allowed = Find<QListWidget>(form, "allowedLst");
    auto* url = Find<QLineEdit>(form, "txtURL");
    EXPECT_EQ(Items(allowed), QStringList { "kept.example" });
    EXPECT_EQ(Find<QLabel>(form, "Label1")->text(), "Authorized Sites with permanent access");

    // The scheme is dropped while the spelling of the host and its port stay: this address becomes
    // "Shop.Example:8443".
    QTest::keyClicks(url, "https://Shop.Example:8443");
    QTest::mouseClick(Find<QPushButton>(form, "btnAdd"), Qt::LeftButton);
    EXPECT_EQ(Items(allowed), (QStringList { "kept.example", "Shop.Example:8443" }));
    EXPECT_TRUE(url->text().isEmpty());
    // The file already holds the new entry without any Apply step, and each entry, the last
    // included, ends in CRLF.
    EXPECT_EQ(Read(DataFile("allow_list")), "kept.example\r\nShop.Example:8443\r\n");
    // The screenshot is taken only when the variable is set, so an ordinary run writes no picture.
    if (const char* artefacts = std::getenv("LARK_TEST_ARTEFACTS")) {
        std::filesystem::create_directories(artefacts);
        EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(artefacts) + "/settings-allow-list.png"));
    }

    // Delete works on the selected row; row 0 is "kept.example", which leaves only the shop entry.
    allowed->setCurrentRow(0);
    QTest::mouseClick(Find<QPushButton>(form, "deleteBtn"), Qt::LeftButton);
    EXPECT_EQ(Items(allowed), QStringList { "Shop.Example:8443" });
    EXPECT_EQ(Read(DataFile("allow_list")), "Shop.Example:8443\r\n");

    // The other tab edits the other list.
    Find<QTabWidget>(form, "pageControl1")->setCurrentIndex(1);
    // Both tabs share this label and the address field. The tab in front decides the caption and
    // which list the buttons edit.
    EXPECT_EQ(Find<QLabel>(form, "Label1")->text(), "Banned Sites");
    QTest::keyClicks(url, "evil.example");
    // Return in the address field neither adds nor closes the window.
    QTest::keyClick(url, Qt::Key_Return);
    QTest::mouseClick(Find<QPushButton>(form, "btnAdd"), Qt::LeftButton);
    EXPECT_EQ(Items(Find<QListWidget>(form, "blockedLst")), QStringList { "evil.example" });
    EXPECT_EQ(Read(DataFile("block_list")), "evil.example\r\n");
    // The allow list is read again to show that adding to the block list left it alone.
    EXPECT_EQ(Read(DataFile("allow_list")), "Shop.Example:8443\r\n");
    EXPECT_TRUE(form.isVisible());

    // Clear also follows the tab in front, so the first tab has to be selected again before the
    // click.
    Find<QTabWidget>(form, "pageControl1")->setCurrentIndex(0);
    QTest::mouseClick(Find<QPushButton>(form, "clearBtn"), Qt::LeftButton);
    EXPECT_EQ(Read(DataFile("allow_list")), "");
    EXPECT_EQ(allowed->count(), 0);
    // Adding, deleting and clearing all ran without a question or message.
    EXPECT_TRUE(FPrompt.Calls().empty());
}

// A list that cannot be written ends in the standard error box, and the window stays.
TEST_F(SettingsWindow, AListThatCannotBeWrittenIsReportedAndTheWindowStays)
{
    TSettingsForm form(nullptr, Services());
    form.show();
    // The form has to load its lists before this swap, since an unreadable list would keep it from
    // opening. The file goes first because a directory cannot be created under a name it still
    // holds.
    std::filesystem::remove(DataFile("allow_list"));
    std::filesystem::create_directory(DataFile("allow_list"));
    Find<QLineEdit>(form, "txtURL")->setText("shop.example");
    QTest::mouseClick(Find<QPushButton>(form, "btnAdd"), Qt::LeftButton);
    // ASSERT stops the test here if no message was recorded; indexing the empty list below would
    // be undefined.
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    EXPECT_EQ(FPrompt.Calls()[0].Type, TMsgDlgType::mtError);
    EXPECT_TRUE(form.isVisible());
    // A failed add keeps the typed address, whereas a successful one empties the field.
    EXPECT_EQ(Find<QLineEdit>(form, "txtURL")->text(), "shop.example");
}

// A list that cannot be read keeps the window from opening; the opener learns why in the box.
TEST_F(SettingsWindow, AWindowThatCannotLoadItsListsDoesNotOpen)
{
    // A directory under the list's name makes reading it fail.
    std::filesystem::create_directory(DataFile("block_list"));
    bool opened = false;
    // If the window did open, ShowSettingsForm would wait for it to be closed. The timer then
    // closes it and notes that it was there, so the test fails instead of hanging.
    QTimer::singleShot(0, [&opened] {
        if (QWidget* window = QApplication::activeModalWidget()) {
            opened = true;
            window->close();
        }
    });
    EXPECT_FALSE(ShowSettingsForm(nullptr, Services()));
    // With no modal loop the timer may still be pending. Running it now keeps its reference to the
    // local flag valid.
    QCoreApplication::processEvents();
    EXPECT_FALSE(opened);
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    EXPECT_EQ(FPrompt.Calls()[0].Type, TMsgDlgType::mtError);
    EXPECT_NE(FPrompt.Calls()[0].Text.find("block_list"), std::string::npos) << FPrompt.Calls()[0].Text;
}

TEST_F(SettingsWindow, TheProxyTabShowsAndClearsTheStoredKeys)
{
    TConfigManager::SetString("ProxyHost", "proxy.lan");
    TConfigManager::SetString("ProxyAuth", "ntlm");
    TConfigManager::SetString("ProxyPass", "s3cret");
    TConfigManager::SetString("ProxyAutoDetect", "true");
    TSettingsForm form(nullptr, Services());
    EXPECT_EQ(Find<QLineEdit>(form, "txtProxyHost")->text(), "proxy.lan");
    // The stored "ntlm" selects the "NTLM" item, so case does not matter.
    EXPECT_EQ(Find<QComboBox>(form, "cboProxyAuth")->currentText(), "NTLM");
    EXPECT_EQ(Find<QLineEdit>(form, "txtProxyPassword")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Find<QCheckBox>(form, "chkProxyAutoDetection")->isChecked());

    // Digits only in the port.
    auto* port = Find<QLineEdit>(form, "txtProxyPort");
    // The letters are refused as they are typed: 8, a, 0, x, 8 leaves "808".
    QTest::keyClicks(port, "8a0x8");
    EXPECT_EQ(port->text(), "808");
    QTest::mouseClick(Find<QPushButton>(form, "btnProxyApply2"), Qt::LeftButton);
    EXPECT_EQ(TConfigManager::GetString("ProxyPort", ""), "808");

    // Clear removes the stored keys itself; no second Apply is needed.
    QTest::mouseClick(Find<QPushButton>(form, "btnProxyClearAll2"), Qt::LeftButton);
    EXPECT_TRUE(Find<QLineEdit>(form, "txtProxyHost")->text().isEmpty());
    EXPECT_EQ(Find<QComboBox>(form, "cboProxyAuth")->currentIndex(), 0);
    EXPECT_FALSE(Find<QCheckBox>(form, "chkProxyAutoDetection")->isChecked());
    // The marker given as default tells a removed key from one stored as an empty string.
    for (const char* key :
         { "ProxyHost", "ProxyPort", "ProxyUser", "ProxyPass", "ProxyAuth", "ProxyAutoDetect" })
        EXPECT_EQ(TConfigManager::GetString(key, "<absent>"), "<absent>") << key;
    // One message comes from Apply and one from Clear, which uses the same text.
    ASSERT_EQ(FPrompt.Calls().size(), 2u);
    EXPECT_EQ(FPrompt.Calls()[1].Text, "Proxy settings were saved!");
}

TEST_F(SettingsWindow, ApplyOnTheAdvancedTabClosesTheWindowAndReportsTheNewCount)
{
    TConfigManager::SetString("PrintJobsWatcherMaxThreads", "3");
    bool applied = false;
    // Queued first because the call below returns only after the window closes; the lambda runs
    // inside its modal loop.
    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        auto* threads = Find<QSpinBox>(*form, "sePrintJobsWatcherThreads");
        EXPECT_EQ(threads->value(), 3);
        threads->setValue(5);
        // This click saves the value and closes the window, which lets ShowSettingsForm return
        // true.
        Find<QPushButton>(*form, "btnPrintJobsThreadsApply")->click();
    });
    applied = ShowSettingsForm(nullptr, Services());
    EXPECT_TRUE(applied);
    EXPECT_EQ(TConfigManager::GetString("PrintJobsWatcherMaxThreads", ""), "5");

    // Closed without that Apply: nothing to replace.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    // The result belongs to a single opening of the window: the earlier Apply does not carry over.
    EXPECT_FALSE(ShowSettingsForm(nullptr, Services()));
}

TEST_F(SettingsWindow, TheWindowShowsItsTextsAndTheVaultGroupOnlyForOtherBrands)
{
    // Branding is shared by the whole process, so the original values are kept and put back at the
    // end.
    const TBrandingValues saved = GetBrandingValues();
    TBrandingValues values = saved;
    values.ProductName = "Larkspur";
    SetBrandingValues(values);
    {
        TSettingsForm form(nullptr, Services());
        EXPECT_EQ(form.windowTitle(), "Larkspur - Settings");
        auto* tabs = Find<QTabWidget>(form, "tabSettings");
        EXPECT_EQ(tabs->currentIndex(), 0);
        EXPECT_EQ(tabs->tabText(0), "Sites Manager");
        EXPECT_EQ(tabs->tabText(3), "Advanced Options");
        EXPECT_EQ(Find<QPushButton>(form, "btnGenServerCert")->text(), "Generate Server Certificate...");
        // The form is never shown here, so isVisible() would be false for every child. isHidden()
        // tells whether the group itself was hidden.
        EXPECT_TRUE(Find<QGroupBox>(form, "gbCA")->isHidden());
        EXPECT_FALSE(Find<QGroupBox>(form, "GroupBox2")->isHidden());
        EXPECT_EQ(form.layoutDirection(), Qt::LeftToRight);
    }
    values.ProductName = "Acme Print";
    SetBrandingValues(values);
    TConfigManager::SetString("VaultPassword", "pfxpass");
    const std::string folder = GetDataFolder() + "langs/";
    ForceFolder(folder);
    SaveFileAtomic(GetLanguageFileName(folder, "he"),
                   R"({"settings": {"tabProxy": {"lblProxyCaption": "פרוקסי"}}})");
    // Brand, stored password and translations are all set before the second form is built, which
    // then shows the Hebrew tab caption and runs right to left.
    LoadTranslations("he", folder);
    {
        TSettingsForm form(nullptr, Services());
        EXPECT_FALSE(Find<QGroupBox>(form, "gbCA")->isHidden());
        EXPECT_EQ(Find<QLineEdit>(form, "txtPFXPassword")->text(), "pfxpass");
        EXPECT_TRUE(Find<QLineEdit>(form, "txtPFXFilePath")->isReadOnly());
        EXPECT_EQ(Find<QTabWidget>(form, "tabSettings")->tabText(1), QString::fromUtf8("פרוקסי"));
        EXPECT_EQ(form.layoutDirection(), Qt::RightToLeft);
    }
    SetBrandingValues(saved);
}

} // namespace
} // namespace lark
