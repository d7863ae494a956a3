// The office bridge: a Python program over LibreOffice's UNO bridge, run with a time limit.
#include "platform/OfficeBridge.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "platform/JobFolder.h"

namespace lark {

namespace {

namespace fs = std::filesystem;

// Debian's interpreter, where python3-uno puts the bridge; a python3 of the user's own earlier on
// PATH would not have it.
constexpr const char* kPython = "/usr/bin/python3";

// argv: office program, document, PDF, profile folder, password file ("" for none), reason file.
// Exit codes: 0 converted, 2 the document was refused, 3 the suite ended while starting, 4 no
// bridge module.
constexpr std::string_view kBridge = R"PY(
import os, subprocess, sys, time
office_program, source, target, profile, secret, reason_file = sys.argv[1:7]

def fail(code, text):
    with open(reason_file, "w", encoding="utf-8") as out:
        out.write(text)
    sys.exit(code)

try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
except ImportError as error:
    fail(4, "the office suite's Python bridge is missing: %s" % error)

def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p

password = ""
if secret:
    with open(secret, encoding="utf-8") as f:
        password = f.read()
pipe = "lark%d" % os.getpid()
office = subprocess.Popen(
    [office_program, "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
     "--nolockcheck", "-env:UserInstallation=" + uno.systemPathToFileUrl(profile),
     "--accept=pipe,name=%s;urp;" % pipe],
    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
context = None
while context is None:
    try:
        context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
    except NoConnectException:
        if office.poll() is not None:
            fail(3, "the office suite ended while starting (exit code %d)" % office.returncode)
        time.sleep(0.05)
desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)

def quit(code, text=""):
    try:
        desktop.terminate()
    except Exception:
        pass
    office.wait()
    if code:
        fail(code, text)
    sys.exit(0)

# Never run the document's macros nor fetch its links: the document comes from a web page.
options = [prop("Hidden", True), prop("ReadOnly", True), prop("MacroExecutionMode", 0),
           prop("UpdateDocMode", 0)]
if password:
    options.append(prop("Password", password))
try:
    document = desktop.loadComponentFromURL(uno.systemPathToFileUrl(source), "_blank", 0, tuple(options))
except Exception as error:
    quit(2, getattr(error, "Message", "") or str(error))
if document is None:
    quit(2, "The document could not be opened: the password is wrong or missing, or the file is damaged")
export = "writer_pdf_Export"
if document.supportsService("com.sun.star.sheet.SpreadsheetDocument"):
    export = "calc_pdf_Export"
try:
    document.storeToURL(uno.systemPathToFileUrl(target), (prop("FilterName", export),))
except Exception as error:
    document.close(True)
    quit(2, getattr(error, "Message", "") or str(error))
document.close(True)
quit(0)
)PY";

// The program's full path when PATH names it, else "".
std::string FindOnPath(const std::string& program)
{
    // An unset PATH is treated like an empty one: the loop is skipped and the result is "".
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        // Cuts the first entry off: "/usr/bin:/bin" gives "/usr/bin" and leaves "/bin". The last
        // entry has no colon, so rest becomes empty and ends the loop after that entry is tried.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // An empty entry traditionally means the current directory; skipping it keeps a program
        // that merely lies there from being picked.
        if (folder.empty())
            continue;
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A file that cannot be opened reads as empty text. ConvertOfficeDocument depends on that, since a
// bridge that was killed or crashed leaves no reason file.
std::string ReadText(const fs::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The run's private folder, removed on every path.
class TRunFolder
{
public:
    TRunFolder() : FPath(MakeJobFolder("office")) { }
    ~TRunFolder()
    {
        // An exception leaving a destructor would end the process, and this one may run while an
        // EOfficeSuite or EOfficeDocument is already on its way out.
        try {
            RemoveJobFolder(FPath);
        } catch (...) {
            // A profile that cannot be removed stays in the private folder; nothing to report to.
        }
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TRunFolder(const TRunFolder&) = delete;
    TRunFolder& operator=(const TRunFolder&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

} // namespace

// Both programs are looked up before anything is created. The run then goes through one private
// folder, holding the password, the profile and the reason, and the bridge's exit code decides
// between a normal return, EOfficeDocument for the document and EOfficeSuite for everything else.
void ConvertOfficeDocument(const std::string& source,
                           const std::string& target,
                           const std::string& password,
                           std::chrono::milliseconds limit)
{
    const std::string office = FindOnPath("soffice");
    if (office.empty())
        throw EOfficeSuite("The office suite (soffice) was not found");
    if (::access(kPython, X_OK) != 0)
        throw EOfficeSuite(std::string("The office suite's bridge interpreter ") + kPython
                           + " was not found");

    // Must outlive the run and the reading of the reason file below; leaving the function by
    // return or by throw removes the folder with the password in it.
    TRunFolder run;
    const fs::path folder(run.Path());
    std::string secret;
    // Without a password secret stays "", which the bridge takes as no password file, so it loads
    // the document without a Password property.
    if (!password.empty()) {
        secret = (folder / "password").string();
        const mode_t previous = ::umask(077);
        std::ofstream out(secret, std::ios::binary | std::ios::trunc);
        ::umask(previous);
        out << password;
        // One test covers opening, writing and flushing, because a stream that failed earlier
        // stays failed. The bytes must have left the buffer before the bridge starts, as another
        // process reads them.
        if (!out.flush())
            throw EOfficeSuite("Cannot write the password for the office suite");
    }
    const std::string reasonFile = (folder / "reason").string();
    // The order is the contract with the bridge: under -c Python puts "-c" in sys.argv[0], so
    // office is sys.argv[1] and reasonFile sys.argv[6]. An empty secret must still be passed to
    // hold its place. The document and PDF paths are made absolute because the bridge turns them
    // into file URLs.
    const std::vector<std::string> argv { kPython,
                                          "-c",
                                          std::string(kBridge),
                                          office,
                                          fs::absolute(source).string(),
                                          fs::absolute(target).string(),
                                          (folder / "profile").string(),
                                          secret,
                                          reasonFile };
    // This limit is what ends a hang: the bridge retries its connection for as long as the suite
    // is alive, with no deadline of its own. Output is discarded, so messages come back through
    // the reason file.
    const TProgramExit result = RunProgramWithin(argv, limit, TProgramOutput::poDiscard);
    // Tested first because a run that was cut short has no exit code chosen by the bridge, and
    // perhaps no reason file.
    if (result.TimedOut)
        throw EOfficeSuite("The office suite did not finish within " + std::to_string(limit.count())
                           + " ms and was ended");
    if (result.Succeeded()) {
        // With an error code the test reports an unreadable target as false instead of throwing a
        // filesystem exception, so callers get EOfficeSuite here too.
        std::error_code error;
        if (!fs::is_regular_file(target, error))
            throw EOfficeSuite("The office suite wrote no PDF");
        return;
    }
    const std::string reason = ReadText(reasonFile);
    // Only code 2 blames the document; there the bridge has recorded the suite's message or its
    // own text about the password or damage.
    if (result.ExitCode == 2)
        throw EOfficeDocument(reason);
    // Codes 3 and 4 come with a reason. An uncaught Python exception exits with 1 and writes none,
    // as does a bridge ended by a signal, so the exit itself is described then. Only the name
    // soffice is passed for that, not argv, which contains the whole bridge program.
    throw EOfficeSuite(reason.empty() ? DescribeProgramExit({ "soffice" }, result) : reason);
}

} // namespace lark
