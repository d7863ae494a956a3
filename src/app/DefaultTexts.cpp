// The English UI texts.
#include "app/DefaultTexts.h"

#include <utility>

namespace lark {

namespace {

struct TText
{
    std::string_view Name;
    std::string_view Text;
};

constexpr TText kTexts[] = {
    { "sysMenuAbout", "About" },
    { "sysMenuSettings", "Settings..." },
    { "sysMenuLogs", "Logs..." },
    { "sysMenuQuit", "Quit" },
    { "sysMenuVersion", "Version" },
    { "sysMenuWSSPort", "WSS Port: [PORT]" },
    { "sysMenuWSSWaiting", "WSS is waiting for port [PORT] to be ready..." },
    { "sysMenuWSSDownloadingData", "WSS is downloading data..." },
    { "sysMenuWSSClosing", "WSS is closing..." },
    { "msgWSSInstalledCertsOK",
      "The certificates have been installed. Please restart any open browser window to apply the changes." },
    { "msgWSSInstalledCertsError", "Error while trying to install certificates:" },
    { "lblWebsiteConnect", "This website is trying to connect to" },
    { "chkDoNotAskAgain", "Don't ask again for this site" },
    { "btnWebsiteAllow", "Allow" },
    { "btnWebsiteBlock", "Block" },
    { "lblWebsiteUnkown", "Unknown Website" },
    { "msgAllowBlockListError", "Cannot write to Allow/Block Lists:" },
};

void ReplaceAll(std::string& text, std::string_view what, const std::string& value)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + value.size()))
        text.replace(at, what.size(), value);
}

} // namespace

std::string DefaultUIText(std::string_view name)
{
    for (const TText& text : kTexts)
        if (text.Name == name)
            return std::string(text.Text);
    return std::string(name);
}

std::string SubstitutePort(std::string text, const std::string& value)
{
    ReplaceAll(text, "[PORT]", value);
    ReplaceAll(text, "%s", value);
    return text;
}

} // namespace lark
