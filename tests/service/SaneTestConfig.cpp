// Points SANE at the project's configuration before anything starts it: its dll.conf loads only
// the test back end, never the stock back ends, which probe the network.
#include <cstdlib>

namespace {

const bool SaneConfigured = [] {
    ::setenv("SANE_CONFIG_DIR", LARK_SANE_CONFIG_DIR, 1);
    return true;
}();

} // namespace
