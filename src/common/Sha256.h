// SHA-256 digests of texts and streams and their hexadecimal text. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lark {

class TStream;

// The SHA-256 state after the last block: the words H0 to H7 as numbers.
using TSHA256Digest = std::array<std::uint32_t, 8>;

// The digest of the text's bytes exactly as stored.
TSHA256Digest SHA256OfString(std::string_view text);

// The digest of the bytes from the stream's current position to its end. The stream is not
// rewound and is left at its end; read errors of the stream reach the caller.
TSHA256Digest SHA256OfStream(TStream& stream);

// H0 to H7, each as 8 upper-case hexadecimal digits: 64 characters, the digest bytes in order.
std::string SHA256DigestToHex(const TSHA256Digest& digest);

} // namespace lark
