// The About box: a fixed 500 x 300 white window on top of all others, centred, with the
// background picture and the About text; a click anywhere closes it. GUI thread.
#pragma once

#include <memory>
#include <string>

class QDialog;

namespace lark {

class TAboutBox
{
public:
    TAboutBox();
    ~TAboutBox();
    TAboutBox(const TAboutBox&) = delete;
    TAboutBox& operator=(const TAboutBox&) = delete;

    // Shows the box modally until it is clicked or closed; it is hidden again, not freed.
    void ShowModal();
    QDialog& Window();

    // The product, its version, the company and the web site, one per line.
    static std::string AboutText();

private:
    class TWindow;
    std::unique_ptr<TWindow> FWindow;
};

} // namespace lark
