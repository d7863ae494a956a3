// The tray icon and its menu: version, server status, About, Settings, Logs, the hidden
// "Reconfigure SSL Certificates..." and "Autostart" items, and Quit. The menu exists whether or
// not a tray is shown. Without a tray host yet (a desktop still starting) the icon is shown as
// soon as one appears, asked again every RetryInterval up to RetryCount times; on Qt's offscreen
// platform there is none and the icon stays absent. GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace lark {

class TTrayIcon
{
public:
    struct TActions
    {
        std::function<void()> About;
        std::function<void()> Settings;
        std::function<void()> Logs;
        std::function<void()> ReconfigureCertificates;
        std::function<void()> AutoRestart;
        std::function<void()> Exit;
    };

    explicit TTrayIcon(TActions actions);
    ~TTrayIcon();
    TTrayIcon(const TTrayIcon&) = delete;
    TTrayIcon& operator=(const TTrayIcon&) = delete;

    std::chrono::milliseconds RetryInterval { 1000 };
    int RetryCount = 120;

    // Shows the icon now, or once a tray host appears.
    void Show();
    // Whether the icon is in a tray now.
    bool Visible() const;

    // 0 online, 1 download, 2 offline (TrayImages.h); the image and the hint are pushed at once.
    void SetImage(int index);
    int Image() const { return FImage; }
    void SetHint(const std::string& hint);

    QMenu& Menu();
    QSystemTrayIcon& Icon();
    QAction& VersionMenu() { return *FVersion; }
    QAction& StatusMenu() { return *FStatus; }
    QAction& AboutItem() { return *FAbout; }
    QAction& SettingsItem() { return *FSettings; }
    QAction& LogsItem() { return *FLogs; }
    QAction& ReconfigCertsItem() { return *FReconfigCerts; }
    QAction& AutoRestartItem() { return *FAutoRestart; }
    QAction& ExitItem() { return *FExit; }

private:
    void TryShow();

    TActions FActions;
    std::unique_ptr<QMenu> FMenu;
    std::unique_ptr<QSystemTrayIcon> FIcon;
    std::unique_ptr<QTimer> FRetry;
    int FTries = 0;
    int FImage = 2;
    // Owned by the menu.
    QAction* FVersion = nullptr;
    QAction* FStatus = nullptr;
    QAction* FAbout = nullptr;
    QAction* FSettings = nullptr;
    QAction* FLogs = nullptr;
    QAction* FReconfigCerts = nullptr;
    QAction* FAutoRestart = nullptr;
    QAction* FExit = nullptr;
};

} // namespace lark
