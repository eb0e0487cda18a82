#pragma once

#include <string>
#include <string_view>

namespace core {

// The %q of the program's texts: `text` in double quotes, with backslash
// escapes for quotes, backslashes and control characters (\n, \t, \x01,
// \u0085 ...) and the invisible and bidirectional formatting characters
// (\u00ad, \u202e ...). Printable UTF-8 is kept as it is; bytes that are
// not valid UTF-8 appear as \xNN.
std::string quote(std::string_view text);

// `text` as a log line may show it: what quote() would escape is escaped
// the same way (\n, \x1b, \u009b for a C1 control, \u202e for a
// bidirectional override, \xNN for a byte that is not UTF-8), but a tab,
// quotes and backslashes stay as they are.
std::string escape_unprintable(std::string_view text);

// Text from outside (a page, a broker, a client) for a log line: quote() of
// at most `max_bytes` of it (never cutting a UTF-8 sequence in two), then
// "..." when it was longer. However the text is made, the result is one line
// of bounded length.
std::string quote_cut(std::string_view text, std::size_t max_bytes = 200);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// `text` without the ASCII white space (blank, tab, CR, LF, VT, FF) at its
// start and end.
std::string_view trim(std::string_view text);

// True when `text` is valid UTF-8 already (to_valid_utf8 would return it
// unchanged), so that a caller can skip the copy.
bool is_valid_utf8(std::string_view text);

}  // namespace core
