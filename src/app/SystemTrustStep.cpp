// The elevated trust step and the reinstall that reports its refusal.
#include "app/SystemTrustStep.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "app/CertVault.h"
#include "common/Branding.h"
#include "common/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemInfo.h"
#include "platform/TrustStore.h"

namespace lark {

const char* const SystemTrustRefusedText
    = "The security certificate cannot be created by non-admin users. Please run the app as Admin once "
      "to create them.";

namespace {

// An authority's PEM file is a few kilobytes; anything much larger is not one.
constexpr std::size_t kMaxPemSize = 64 * 1024;

struct TBioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct TX509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};

std::size_t CountOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The one CA certificate of text as fresh PEM; throws when text is anything else.
std::string OneAuthorityPem(const std::string& text)
{
    const char* const notOne = "The file is not one certificate authority in PEM form";
    if (text.size() > kMaxPemSize || CountOf(text, "-----BEGIN ") != 1
        || CountOf(text, "-----BEGIN CERTIFICATE-----") != 1)
        throw ELarkError(notOne);
    std::unique_ptr<BIO, TBioFree> in(BIO_new_mem_buf(text.data(), int(text.size())));
    std::unique_ptr<X509, TX509Free> certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                                    : nullptr);
    if (!certificate || X509_check_ca(certificate.get()) != 1)
        throw ELarkError(notOne);
    std::unique_ptr<BIO, TBioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), certificate.get()) != 1)
        throw ELarkError(notOne);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, std::size_t(length));
}

// A private folder that is removed with what it holds.
class TPrivateFolder
{
public:
    TPrivateFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lark-trust-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw ELarkError("Cannot create a temporary folder for the certificate");
        FPath = pattern;
    }
    ~TPrivateFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

} // namespace

void RunSystemTrustStep(const std::string& pemFile, const TTrustStorePaths& paths)
{
    // Read once and installed from a private copy: the file named by the caller is never opened
    // again, so what was checked is what is installed.
    const std::string pem = OneAuthorityPem(ReadWholeFile(pemFile));
    const TPrivateFolder folder;
    const std::string copy = folder.Path() + "/authority.pem";
    SaveFileAtomic(copy, pem);
    TVaultSettings settings;
    settings.InternalName = InternalName;
    InstallSystemTrust(copy, settings, paths);
}

bool InstallSystemTrustElevated(const std::string& pemFile)
{
    return RunElevated(GetExecutablePath(), { "--" + std::string(InstallSystemTrustOption) + "=" + pemFile });
}

void ReinstallCertificatesChecked(const TVaultSettings& settings,
                                  const TTrustStorePaths& paths,
                                  const std::function<bool(const std::string& pemFile)>& elevated,
                                  bool explicitRequest)
{
    bool refused = false;
    ReinstallCertificates(settings, paths, [&](const std::string& pemFile) {
        const bool done = elevated && elevated(pemFile);
        refused = !done;
        return done;
    });
    if (refused && explicitRequest)
        throw ELarkError(SystemTrustRefusedText);
}

} // namespace lark
