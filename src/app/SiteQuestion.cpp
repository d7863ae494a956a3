// The site question.
#include "app/SiteQuestion.h"

#include <exception>

#include "app/DefaultTexts.h"
#include "common/CorUtils.h"
#include "common/UrlParser.h"
#include "platform/Prompt.h"
#include "platform/SitePermissions.h"

namespace lark {

std::string SiteOfOrigin(const std::string& origin)
{
    const TURLParts parts = ParseURL(origin);
    if (parts.Host.empty())
        return {};
    std::string site = parts.Host;
    if (parts.Port != 0)
        site += ":" + std::to_string(parts.Port);
    // Lower-cased last, so host "Example.COM" with port 8443 gives "example.com:8443", and
    // spellings that differ only in case end up as the same entry.
    return LowerCaseAscii(site);
}

bool AskForSite(const std::string& origin)
{
    const std::string site = SiteOfOrigin(origin);
    Prompt* prompt = CurrentPrompt();
    if (!prompt)
        return false;
    const TSiteAnswer answer = prompt->AskForSite(site);
    // An origin without a host is still asked about, but its answer holds for this call only: an
    // empty name must not reach the lists.
    if (answer.Remember && !site.empty()) {
        try {
            AddSiteToList(site, answer.Allowed);
        } catch (const std::exception& e) {
            ShowPrompt(DefaultUIText("msgAllowBlockListError") + " " + e.what(), TMsgDlgType::mtError, mbOK);
        }
    }
    return answer.Allowed;
}

} // namespace lark
