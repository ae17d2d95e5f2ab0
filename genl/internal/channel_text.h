// Internal to the library: the channel's words that beeperkit-genl shares
// with genl_open_error_text.
#ifndef BEEPERKIT_GENL_INTERNAL_CHANNEL_TEXT_H
#define BEEPERKIT_GENL_INTERNAL_CHANNEL_TEXT_H

#include <cstddef>

namespace genl {

// The controller's error for a request for the family `asked` (nullptr when
// the name is not known here), in words, into `text` (`size` bytes, always
// terminated when above 0). Returns snprintf's result.
int controller_error_text(int error, const char *asked, char *text, size_t size);

} // namespace genl

#endif
