/*
 * Quotes text through plova::quote and prints lists of quoted items in brackets; an empty list
 * gives [].
 */
#include "lib/config/quote.h"

#include "lib/base/quote.h"

namespace plova::config {

// The qualified name is needed: a bare quote would call this function again.
std::string quote(std::string_view text) { return plova::quote(text); }

std::string quoteList(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace plova::config
