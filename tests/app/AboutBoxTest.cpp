// The About box: its fixed look, and a click anywhere closes it and hides it again.
#include "app/AboutBox.h"

#include <QCoreApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QTimer>
#include <gtest/gtest.h>

#include "common/CorUtils.h"

namespace lark {
namespace {

TEST(AboutBox, IsTheFixedWindowThatAClickCloses)
{
    // The QTimer entry must be queued before ShowModal, because that call blocks until the box
    // closes. The lambda then runs inside the modal event loop, where it can see the window and
    // click it.
    TAboutBox about;
    QDialog& window = about.Window();
    EXPECT_EQ(window.size(), QSize(500, 300));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_NE(TAboutBox::AboutText().find(GetFileVersionText()), std::string::npos);
    int shownWhileModal = 0;
    QTimer::singleShot(0, &window, [&] {
        shownWhileModal += window.isVisible() ? 1 : 0;
        QMouseEvent click(QEvent::MouseButtonPress, QPointF(300, 150), window.mapToGlobal(QPointF(300, 150)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers the press synchronously. If the click did not close the box,
        // ShowModal would not return and the test would hang.
        QCoreApplication::sendEvent(&window, &click);
    });
    about.ShowModal();
    EXPECT_EQ(shownWhileModal, 1);
    EXPECT_FALSE(window.isVisible()) << "hidden again, not freed";
}

} // namespace
} // namespace lark
