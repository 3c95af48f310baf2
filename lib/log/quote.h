// Double-quoted text with backslash escapes, the form used wherever a
// message shows an untrusted text (a header value, a path, a default).
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Returns `text` in double quotes. Printable ASCII and printable, validly
// encoded UTF-8 runes are kept as they are; '"' and '\\' get a backslash;
// \a \b \f \n \r \t \v use their short escapes; other control bytes, DEL
// and every byte that is not part of a valid UTF-8 sequence become \xHH
// (lower-case hex); valid runes that are not printable (C1 controls, spaces
// other than U+0020, format characters, private use, non-characters)
// become \uHHHH or, above U+FFFF, \UHHHHHHHH.
std::string Quote(std::string_view text);

// Appends Quote(text) to `out` without a temporary.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace logging
