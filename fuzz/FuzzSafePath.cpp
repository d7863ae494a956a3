// Fuzzes JoinSafePath against a real folder: a file, a subfolder, a link inside, links that lead
// out (absolute, relative, from the subfolder), a link that leads nowhere and a link loop. The
// first byte picks the folder form, the rest is the name. Every accepted path must stay inside
// the folder, on disk as well as in its text; any failure but EUnsafePath escapes and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/SafePath.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Violation(const char* what, std::string_view name, const std::string& result)
{
    std::fprintf(stderr, "fuzz invariant violated: %s: name \"%.*s\" gave \"%s\"\n", what,
                 static_cast<int>(name.size()), name.data(), result.c_str());
    std::abort();
}

// The fixture folder, made once per process and removed at exit.
class TFixture
{
public:
    TFixture()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lark-fuzz-path-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        Base = fs::canonical(pattern);
        fs::create_directory(Base / "sub");
        std::ofstream(Base / "file.txt") << "x";
        std::ofstream(Base / "sub" / "inner.txt") << "x";
        fs::create_directory_symlink("sub", Base / "inlink");
        fs::create_directory_symlink("/", Base / "out");
        fs::create_directory_symlink("..", Base / "parent");
        fs::create_directory_symlink("../..", Base / "sub" / "up");
        fs::create_symlink("missing", Base / "dangling");
        fs::create_symlink("loop", Base / "loop");
    }
    ~TFixture()
    {
        std::error_code ec;
        fs::remove_all(Base, ec);
    }
    TFixture(const TFixture&) = delete;
    TFixture& operator=(const TFixture&) = delete;

    fs::path Base;
};

bool IsInside(const fs::path& path, const fs::path& base)
{
    auto p = path.begin();
    for (const auto& part : base) {
        if (p == path.end() || *p != part)
            return false;
        ++p;
    }
    return p != path.end(); // the folder itself is no file inside it
}

// Independent of JoinSafePath's own walk: every link on the way must exist and lead inside the
// folder, and the whole path, resolved as far as it exists, must lie inside it.
void CheckAccepted(const fs::path& folder, std::string_view name, const std::string& result)
{
    if (result.compare(0, folder.native().size(), folder.native()) != 0)
        Violation("the result does not start with the folder", name, result);
    const fs::path relative = fs::path(result).lexically_relative(folder);
    fs::path walk = folder;
    for (const auto& part : relative) {
        if (part == "..")
            Violation("the result holds \"..\"", name, result);
        walk /= part;
        std::error_code ec;
        const auto status = fs::symlink_status(walk, ec);
        if (ec || status.type() == fs::file_type::not_found)
            break;
        if (status.type() == fs::file_type::symlink) {
            const fs::path target = fs::canonical(walk, ec);
            if (ec)
                Violation("the result passes a link that leads nowhere", name, result);
            if (!IsInside(target, folder) && target != folder)
                Violation("the result passes a link that leads out", name, result);
        }
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(result, ec);
    if (ec || !IsInside(resolved, folder))
        Violation("the result lies outside the folder", name, result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TFixture fixture;
    if (size == 0)
        return 0;
    const std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The folder as the job code passes it (with a trailing separator), without one, or a
    // subfolder, whose parent is then outside.
    const fs::path folder = data[0] % 3 == 2 ? fixture.Base / "sub" : fixture.Base;
    const std::string folderText = folder.native() + (data[0] % 3 == 0 ? "/" : "");
    std::string result;
    try {
        result = lark::JoinSafePath(folderText, name);
    } catch (const lark::EUnsafePath&) {
        return 0;
    }
    CheckAccepted(folder, name, result);
    return 0;
}
