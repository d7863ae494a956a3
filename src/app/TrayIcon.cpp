// The tray icon over QSystemTrayIcon.
#include "app/TrayIcon.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/TrayImages.h"

namespace lark {

namespace {

// A menu item whose click runs action; the item is owned by the menu.
QAction* AddItem(QMenu& menu, const char* caption, const std::function<void()>& action)
{
    QAction* item = menu.addAction(QString::fromUtf8(caption));
    // An item without an action stays unconnected, so a click on it does nothing. The lambda
    // copies the action and therefore does not depend on the caller's reference.
    if (action)
        QObject::connect(item, &QAction::triggered, &menu, [action] { action(); });
    return item;
}

bool OffscreenPlatform()
{
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

} // namespace

TTrayIcon::TTrayIcon(TActions actions)
    : FActions(std::move(actions)), FMenu(std::make_unique<QMenu>()),
      FIcon(std::make_unique<QSystemTrayIcon>()), FRetry(std::make_unique<QTimer>())
{
    // Items appear in the order they are added. The actions are read from FActions, since the
    // parameter has already been moved from.
    FVersion = AddItem(*FMenu, "Version", {});
    FVersion->setEnabled(false);
    FStatus = AddItem(*FMenu, "Waiting port to be ready...", {});
    FStatus->setEnabled(false);
    // The item is disabled, so a click cannot flip its tick; code sets it through StatusMenu().
    FStatus->setCheckable(true);
    FMenu->addSeparator();
    FAbout = AddItem(*FMenu, "About", FActions.About);
    FSettings = AddItem(*FMenu, "Settings...", FActions.Settings);
    FLogs = AddItem(*FMenu, "Logs...", FActions.Logs);
    FReconfigCerts = AddItem(*FMenu, "Reconfigure SSL Certificates...", FActions.ReconfigureCertificates);
    FReconfigCerts->setVisible(false);
    FMenu->addSeparator();
    FAutoRestart = AddItem(*FMenu, "Autostart", FActions.AutoRestart);
    FAutoRestart->setCheckable(true);
    FAutoRestart->setVisible(false);
    FExit = AddItem(*FMenu, "Quit", FActions.Exit);

    // The icon does not take ownership of the menu, which is why the destructor drops the icon
    // first.
    FIcon->setContextMenu(FMenu.get());
    FIcon->setIcon(TrayImage(TrayImageOffline));
    // A left click opens the menu too: the tray has nothing else to show.
    QObject::connect(FIcon.get(), &QSystemTrayIcon::activated, FMenu.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Only the plain click is handled here; the context menu set above
                         // already answers the right click.
                         if (reason == QSystemTrayIcon::Trigger)
                             FMenu->popup(QCursor::pos());
                     });
    FRetry->setSingleShot(false);
    QObject::connect(FRetry.get(), &QTimer::timeout, FMenu.get(), [this] { TryShow(); });
}

TTrayIcon::~TTrayIcon()
{
    FRetry->stop();
    FIcon->hide();
    // The icon lets go of the menu before the menu goes.
    FIcon.reset();
}

void TTrayIcon::Show()
{
    if (OffscreenPlatform())
        return;
    // A repeated Show gets the full number of tries again.
    FTries = 0;
    TryShow();
}

void TTrayIcon::TryShow()
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        FRetry->stop();
        FIcon->show();
        return;
    }
    // The first try comes from Show itself. With RetryCount 120 and an interval of 1000 ms, the
    // timer asks 120 more times, and the last of them, about two minutes after Show, finds FTries
    // at 121 and gives up.
    if (++FTries > RetryCount) {
        FRetry->stop();
        return;
    }
    // Starting a running timer would begin its interval anew. RetryInterval is thus read only when
    // the timer starts, and a later change does not affect a wait under way.
    if (!FRetry->isActive())
        FRetry->start(int(RetryInterval.count()));
}

bool TTrayIcon::Visible() const
{
    return FIcon->isVisible();
}

void TTrayIcon::SetImage(int index)
{
    // The index is kept as given, even one for which TrayImage falls back to the offline picture.
    FImage = index;
    FIcon->setIcon(TrayImage(index));
}

void TTrayIcon::SetHint(const std::string& hint)
{
    FIcon->setToolTip(QString::fromStdString(hint));
}

QMenu& TTrayIcon::Menu()
{
    return *FMenu;
}

QSystemTrayIcon& TTrayIcon::Icon()
{
    return *FIcon;
}

} // namespace lark
