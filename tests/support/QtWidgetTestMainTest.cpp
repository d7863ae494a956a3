// The widget test main: a QApplication on the offscreen platform, in the private folders.
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <gtest/gtest.h>

namespace lark {
namespace {

TEST(QtWidgetTestMain, WidgetsRunOffscreenInThePrivateFolders)
{
    ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
    const std::string home = std::getenv("HOME");
    const std::string temporary = std::getenv("TMPDIR");
    EXPECT_EQ(home.substr(0, home.rfind("/home")), temporary.substr(0, temporary.rfind("/tmp")));

    QPushButton button("OK");
    button.resize(120, 40);
    button.show();
    QApplication::processEvents();
    EXPECT_TRUE(button.isVisible());
    EXPECT_EQ(button.grab().size(), QSize(120, 40) * button.devicePixelRatioF());
}

} // namespace
} // namespace lark
