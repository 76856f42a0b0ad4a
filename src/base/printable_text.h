#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaro {

// Text from elsewhere made fit for one line of the window: bytes that are not UTF-8 become
// U+FFFD, and control characters, line and paragraph separators become the symbols Unicode
// keeps for them (a line feed shows as U+240A), so that nothing starts a second line.
// Invisible format characters (bidirectional overrides among them) and the C1 controls that
// have no symbol show as U+FFFD, so that none turns or hides the text around it. At most
// `max_characters` characters are kept; a text cut short ends in an ellipsis.
std::string printable_text(std::string_view text, std::size_t max_characters);

// The character a text shows in place of `c`: the symbol Unicode keeps for a control character
// or a line or paragraph separator, U+FFFD for another control or an invisible format
// character, `c` itself otherwise. Every symbol is in the first plane.
char32_t shown_as(char32_t c);

}  // namespace lumaro
