// Points SANE at the project's configuration before anything starts it: its dll.conf loads only
// the test back end, never the stock back ends, which probe the network.
#include <cstdlib>

#include <dlfcn.h>

namespace {

const bool SaneConfigured = [] {
    ::setenv("SANE_CONFIG_DIR", LARK_SANE_CONFIG_DIR, 1);
#ifdef LARK_SANE_TEST_BACKEND
    // The test back end leaks its reader's buffer on every scan. Kept loaded after SANE unloads
    // it, its frames can be named, so that the leak checker can tell its leaks from ours.
    ::dlopen(LARK_SANE_TEST_BACKEND, RTLD_NOW | RTLD_NODELETE);
#endif
    return true;
}();

} // namespace

// Read by the leak checker of the sanitizer builds; unused otherwise.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libsane-test.so\n";
}
