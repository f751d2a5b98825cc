// Program addresses to function names, for the symbol endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plova::cli {

// The demangled name of the function that holds `address` in the running
// process, from the object's symbol table or the dynamic linker; empty when
// no symbol covers it.
std::string symbolName(std::uintptr_t address);

// The symbol endpoint's answer for a "+"-joined list of hexadecimal
// addresses: one "0x<address> <name>" line for each address with a name.
std::string lookupSymbols(std::string_view addresses);

}  // namespace plova::cli
