// The window's pictures, drawn at start: the three tray images, the program icon and the About
// box's background. GUI thread (they need the GUI application).
#pragma once

class QIcon;
class QPixmap;

namespace lark {

// The tray images by index: 0 online (listening), 1 download (receiving data), 2 offline.
inline constexpr int TrayImageOnline = 0;
inline constexpr int TrayImageDownload = 1;
inline constexpr int TrayImageOffline = 2;

QIcon TrayImage(int index);
QIcon ProgramIcon();
// 500 x 300.
QPixmap AboutBackground();

} // namespace lark
