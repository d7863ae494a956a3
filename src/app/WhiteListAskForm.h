// The site question: the small window that asks whether a page whose site neither list names may
// connect, with "Don't ask again" to store the answer. Its logic is TWhiteListAskModel. GUI thread
// only.
#pragma once

#include <string>

#include <QDialog>

#include "platform/Prompt.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace lark {

class TWhiteListAskForm : public QDialog
{
public:
    explicit TWhiteListAskForm(QWidget* owner = nullptr);

    // Shows the window modally for origin's site and returns true when the user allowed it; Block,
    // Escape and closing the window refuse it. With "Don't ask again" ticked the answer is stored
    // in the site lists. Throws EConvertError when origin cannot be split as a URL.
    bool AskForSite(const std::string& origin);
    // Shows the window modally for a site already taken from its origin ("" for none) and returns
    // the answer without storing it; "Don't ask again" is offered only for a site that can be
    // stored.
    TSiteAnswer Ask(const std::string& site);

private:
    void FormCreate();

    QLabel* FLabel1 = nullptr;
    QLabel* FLblSite = nullptr;
    QCheckBox* FChkRemember = nullptr;
    QPushButton* FBtnAllow = nullptr;
    QPushButton* FBtnBlock = nullptr;
};

// The site question as the origin check asks it: a new window without an owner for the one
// question. Without a screen to show it on (no widget application, or the offscreen platform)
// nobody could answer, so the site is refused at once. Throws EConvertError as AskForSite does.
bool AskSitePermission(const std::string& origin);

} // namespace lark
