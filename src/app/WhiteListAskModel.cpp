// The site question's logic.
#include "app/WhiteListAskModel.h"

#include <exception>

#include "app/UITranslations.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/UrlParser.h"
#include "platform/Prompt.h"
#include "platform/SitePermissions.h"

namespace lark {

TWhiteListAskModel::TWhiteListAskModel(const std::string& origin)
{
    // Nothing is caught here, so an origin that cannot be split leaves no model behind.
    const TURLParts parts = ParseURL(origin);
    FSite = parts.Host;
    // The port is joined only to a real host and 0 counts as "no port": host "Example.com" with
    // port 8443 ends up as "example.com:8443", while an empty host stays empty.
    if (!FSite.empty() && parts.Port != 0)
        FSite += ":" + std::to_string(parts.Port);
    FSite = LowerCaseAscii(FSite);
}

std::string TWhiteListAskModel::SiteLabel() const
{
    return FSite.empty() ? UIString(TUIKey::lblWebsiteUnkown) : FSite;
}

bool TWhiteListAskModel::CanRemember() const
{
    // FSite is already lower-cased by the constructor, so an origin host of "NULL" is caught here
    // too.
    return !FSite.empty() && FSite != "null";
}

std::string TWhiteListAskModel::Caption()
{
    return ProductName;
}

std::string TWhiteListAskModel::ConnectText()
{
    return UIString(TUIKey::lblWebsiteConnect) + " " + ProductName;
}

bool TWhiteListAskModel::Answer(bool allowed, bool remember) const
{
    if (remember && CanRemember()) {
        try {
            AddSiteToList(FSite, allowed);
        } catch (const std::exception& e) {
            // Without an installed prompt the failure passes silently; the answer still goes back
            // to the caller.
            if (Prompt* prompt = CurrentPrompt())
                prompt->ShowMessage(ProductName, UIString(TUIKey::msgAllowBlockListError) + " " + e.what(),
                                    TMsgDlgType::mtError, mbOK);
        }
    }
    return allowed;
}

} // namespace lark
