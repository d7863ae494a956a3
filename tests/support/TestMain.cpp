// The body of the test mains.
#include "TestMain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

bool MakeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "Cannot create the test folder %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Points HOME, the XDG folders and TMPDIR into root, so that no test touches the user's files.
bool SetUpFolders(const std::string& root)
{
    const std::string home = root + "/home";
    const struct
    {
        const char* Variable;
        std::string Path;
    } folders[] = {
        { "HOME", home },
        { nullptr, home + "/.local" },
        { "XDG_DATA_HOME", home + "/.local/share" },
        { "XDG_STATE_HOME", home + "/.local/state" },
        { "XDG_CONFIG_HOME", home + "/.config" },
        { "XDG_CACHE_HOME", home + "/.cache" },
        { "XDG_RUNTIME_DIR", root + "/runtime" },
        { "TMPDIR", root + "/tmp" },
    };
    for (const auto& folder : folders) {
        if (!MakeFolder(folder.Path))
            return false;
        if (folder.Variable)
            ::setenv(folder.Variable, folder.Path.c_str(), 1);
    }
    return true;
}

} // namespace

namespace lark {

int RunTestMain(int argc, char** argv, TApplicationFactory makeApplication)
{
    // Before anything else reads the environment. Nested under the inherited TMPDIR, so that the
    // child processes of death tests, which run this main again, stay inside the parent's folder.
    const char* inherited = std::getenv("TMPDIR");
    std::string pattern = std::string(inherited && *inherited ? inherited : "/tmp") + "/lark-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "Cannot create the test folder %s: %s\n", pattern.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string root = pattern;
    if (!SetUpFolders(root)) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    int result = 0;
    {
        ::testing::InitGoogleTest(&argc, argv);
        // On the heap: a test may destroy the application object in a death-test child.
        auto app = makeApplication(argc, argv);
        result = RUN_ALL_TESTS();
    }

    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return result;
}

} // namespace lark
