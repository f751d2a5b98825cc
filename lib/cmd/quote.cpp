/*
 * Forwards to plova::quote; without that qualifier the call would recurse.
 */
#include "lib/cmd/quote.h"

#include "lib/base/quote.h"

namespace plova::cmd {

std::string quote(std::string_view text) { return plova::quote(text); }

}  // namespace plova::cmd
