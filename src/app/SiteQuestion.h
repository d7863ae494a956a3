// The question for a page whose site no list names: asked through the installed prompt, the
// answer stored in the site lists when the user ticked "Don't ask again". GUI thread.
#pragma once

#include <string>

namespace lark {

// The site that the question shows and stores for an origin: its host, with ":" and the port
// when it names one, lower-cased; "" when it has no host. Throws EConvertError for an origin the
// URL parser cannot read.
std::string SiteOfOrigin(const std::string& origin);

// True when the user allowed the page. A remembered answer goes to "allow_list" (allowed) or
// "block_list"; a failure to store it is shown in an error box and leaves the answer as it was.
// Without a prompt, or one that cannot ask, the site is refused. Throws EConvertError as
// SiteOfOrigin.
bool AskForSite(const std::string& origin);

} // namespace lark
