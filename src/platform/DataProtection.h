// Per-user protection of the stored secrets ("ProxyPass", "VaultPassword"): AES-256-GCM under a
// random 256-bit key that is kept in the file "protection.key" (mode 0600) of the per-user data
// folder, made on first use. The protected form is text: "{dp1}" followed by the Base64 of the
// 12-byte nonce, the cipher text and the 16-byte tag.
// This binds a secret to the account's file permissions: a copy of the configuration file alone
// reveals nothing, but whoever can read the user's data folder can read the key as well.
// Any thread; creating the key is safe against a second process doing the same.
#pragma once

#include <string>
#include <string_view>

namespace lark {

// At start: removes the temporary copies that an interrupted creation of the key left behind, and
// narrows a key file that others may read to mode 0600 (as every read of the key does). Throws
// ELarkError when the key file's permissions cannot be changed.
void TidyProtectionKey();

// True when stored has the protected form's marker.
bool IsProtectedText(std::string_view stored);

// The protected form of plain; creates the key on first use. Throws ELarkError when the key
// cannot be read or made.
std::string ProtectText(std::string_view plain);

// The plain text of a protected form. Throws ELarkError ("The protected value cannot be read") when
// the text is damaged, was made with another key, or the key is missing.
std::string UnprotectText(std::string_view stored);

} // namespace lark
