// The system-wide trust in the local authority: the one step that needs root. The user's own
// service runs this program once more through the elevation tool with the option
// "--install-system-trust=<PEM file>"; that run skips the single-instance rule, installs the
// certificate as a system anchor and in Firefox's policy, and ends. GUI thread (it is the whole
// of its process).
#pragma once

#include <functional>
#include <string>

namespace lark {

struct TTrustStorePaths;
struct TVaultSettings;

inline constexpr const char* InstallSystemTrustOption = "install-system-trust";

// The text of a reinstall whose system-wide step was refused.
extern const char* const SystemTrustRefusedText;

// The elevated run: the file must hold exactly one PEM certificate and nothing else, and it must
// be a certificate authority; its certificate, written afresh into a private temporary file,
// becomes the system anchor and Firefox's policy entry. Writes nothing else. Throws ELarkError.
void RunSystemTrustStep(const std::string& pemFile, const TTrustStorePaths& paths);

// The elevated callback of ReinstallCertificates: this program with the option, through
// RunElevated. False when the elevation was refused or the run failed.
bool InstallSystemTrustElevated(const std::string& pemFile);

// ReinstallCertificates (CertVault.h), and then, for an explicit request (the option, the menu,
// the settings window), ELarkError with SystemTrustRefusedText when the system-wide step was
// refused; the user's own trust is in place by then. At a first start the refusal is only the
// vault's warning and the start goes on.
void ReinstallCertificatesChecked(const TVaultSettings& settings,
                                  const TTrustStorePaths& paths,
                                  const std::function<bool(const std::string& pemFile)>& elevated,
                                  bool explicitRequest);

} // namespace lark
