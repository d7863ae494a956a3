// Under a private X server with a tray host (tray-xvfb.sh): the tray icon is shown in the tray,
// and its menu opens with the items in their order; a screenshot of the screen with the menu
// open is kept as the test's artefact (LARK_TRAY_SCREENSHOT).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include "app/TrayIcon.h"
#include "platform/MainThread.h"
#include "support/TestMain.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

void PumpFor(std::chrono::milliseconds time, const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + time;
    MainThread::PumpWhile([&] { return !done() && std::chrono::steady_clock::now() < until; });
}

TEST(TrayUnderXvfb, IconIsShownAndItsMenuOpens)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server with a tray host (tray-xvfb.sh)";

    int abouts = 0;
    TTrayIcon::TActions actions;
    actions.About = [&] { ++abouts; };
    TTrayIcon tray(actions);
    tray.RetryInterval = 200ms;
    // The tray host comes a moment after the program (tray-xvfb.sh), as at a desktop's login:
    // the icon follows as soon as it is there.
    const bool hostAtStart = QSystemTrayIcon::isSystemTrayAvailable();
    tray.Show();
    if (!hostAtStart) {
        EXPECT_FALSE(tray.Visible());
    }
    PumpFor(30s, [&] { return tray.Visible() && !tray.Icon().geometry().isEmpty(); });
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_TRUE(tray.Visible());
    const QRect place = tray.Icon().geometry();
    EXPECT_FALSE(place.isEmpty()) << "the icon sits in the tray";

    tray.Menu().popup(place.bottomLeft());
    PumpFor(10s, [&] { return tray.Menu().isVisible(); });
    ASSERT_TRUE(tray.Menu().isVisible());

    QStringList shown;
    for (const QAction* item : tray.Menu().actions())
        if (item->isVisible())
            shown << (item->isSeparator() ? QStringLiteral("-") : item->text());
    EXPECT_EQ(shown,
              (QStringList { QStringLiteral("Version"), QStringLiteral("Waiting port to be ready..."),
                             QStringLiteral("-"), QStringLiteral("About"), QStringLiteral("Settings..."),
                             QStringLiteral("Logs..."), QStringLiteral("-"), QStringLiteral("Quit") }));

    // The X server's whole screen, tray and open menu included.
    // The menu is on the screen once its light background shows where it was placed (the screen
    // around it is black).
    QImage screen;
    const QRect menu = tray.Menu().geometry();
    PumpFor(10s, [&] {
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return screen.pixelColor(menu.right() - 4, menu.center().y()).lightness() > 200;
    });
    EXPECT_GT(screen.pixelColor(menu.right() - 4, menu.center().y()).lightness(), 200);
    if (const char* screenshot = std::getenv("LARK_TRAY_SCREENSHOT")) {
        EXPECT_TRUE(screen.save(QString::fromLocal8Bit(screenshot)));
    }

    tray.AboutItem().trigger();
    EXPECT_EQ(abouts, 1);
    tray.Menu().hide();
}

} // namespace
} // namespace lark

int main(int argc, char** argv)
{
    return lark::RunTestMain(argc, argv,
                             [](int& count, char** arguments) -> std::unique_ptr<QCoreApplication> {
                                 // The test main picks the offscreen platform; this test wants the X server
                                 // when there is one.
                                 if (const char* display = std::getenv("DISPLAY"); display && *display)
                                     ::setenv("QT_QPA_PLATFORM", "xcb", 1);
                                 return std::make_unique<QApplication>(count, arguments);
                             });
}
