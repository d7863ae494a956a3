// The logic of the site question (TWhiteListAskForm) without its widgets: which site an origin
// names, what the window shows for it and how the answer is remembered. GUI thread only.
#pragma once

#include <string>

namespace lark {

class TWhiteListAskModel
{
public:
    // The site of origin: its host, with ":" and the port when it names one, lower-cased. Throws
    // EConvertError when the origin cannot be split as a URL.
    explicit TWhiteListAskModel(const std::string& origin);

    const std::string& Site() const { return FSite; }
    // What the window shows: the site, or "lblWebsiteUnkown" when the origin names no host.
    std::string SiteLabel() const;
    // Whether "Don't ask again" is offered: not without a host, and not for the opaque origin
    // "null", which sandboxed frames and local files of any site send alike.
    bool CanRemember() const;

    // The window's captions.
    static std::string Caption();
    static std::string ConnectText();

    // The user's answer: with remember (and CanRemember) the site goes to "allow_list" when
    // allowed, else to "block_list"; when that fails the "msgAllowBlockListError" box is shown
    // through the installed prompt. Returns allowed, also when storing it failed.
    bool Answer(bool allowed, bool remember) const;

private:
    std::string FSite;
};

} // namespace lark
