#pragma once

#include <cstddef>
#include <string>

// Reading text the way a Windows caller does: through a buffer whose size is
// counted in bytes of the text's UTF-16 form.
namespace quenmark::platform {

/// The UTF-16 form of UTF-8 text; ill-formed sequences are skipped. Null
/// characters are kept.
std::u16string toUtf16(const std::string& utf8);

/// Copies data into a buffer of bufferBytes bytes and reads it back as text:
/// the units up to the first null or the buffer's end, as UTF-8 (ill-formed
/// surrogates are skipped). Returns 0, or ERANGE when data does not fit; text
/// is only set on success.
int readUtf16Buffer(const std::u16string& data, std::size_t bufferBytes, std::string& text);

}  // namespace quenmark::platform
