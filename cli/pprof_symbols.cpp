/*
 * Turns addresses in the running process into function names. symbolName finds the loaded object
 * that maps the address, subtracts its load bias and searches the function symbols read from its
 * ELF file; dladdr is the second source when that finds nothing. Each file is parsed once and its
 * table is kept behind a mutex. lookupSymbols splits a request into words and calls symbolName for
 * each one that parses.
 */
#include "cli/pprof_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace plova::cli {
namespace {

struct Symbol {
  std::uintptr_t start;  // file-relative
  std::uintptr_t size;
  std::string name;
};

// The sized function symbols of one ELF file (.symtab and .dynsym), sorted
// by address.
class SymbolTable {
 public:
  // A file that can't be opened leaves the table empty, so find returns null. Sorting comes last
  // because find does a binary search.
  explicit SymbolTable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    load(fd);
    ::close(fd);
    std::sort(symbols_.begin(), symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  const Symbol* find(std::uintptr_t offset) const {
    // upper_bound gives the first symbol that starts after offset, so the candidate is the one
    // before it. With a symbol at 0x1000 of size 0x40, offset 0x1005 steps back to it and passes
    // 0x1005 < 0x1040.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), offset,
                               [](std::uintptr_t o, const Symbol& s) { return o < s.start; });
    // Walk back over neighbours that start earlier but may still cover it.
    for (int n = 0; it != symbols_.begin() && n < 8; ++n) {
      --it;
      if (offset < it->start + it->size) return &*it;
    }
    return nullptr;
  }

 private:
  template <class T>
  static bool readAt(int fd, std::uint64_t off, T* out, std::size_t count = 1) {
    const auto want = static_cast<ssize_t>(sizeof(T) * count);
    return ::pread(fd, out, sizeof(T) * count, static_cast<off_t>(off)) == want;
  }

  void load(int fd) {
    Elf64_Ehdr eh;
    if (!readAt(fd, 0, &eh) || std::string_view(reinterpret_cast<char*>(eh.e_ident), 4) != ELFMAG ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
      return;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (sections.empty() || !readAt(fd, eh.e_shoff, sections.data(), sections.size())) return;
    for (const Elf64_Shdr& sh : sections) {
      // sh_link is the index of the string table with this table's names, so its range is checked
      // before it is used.
      if ((sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) || sh.sh_link >= sections.size() ||
          sh.sh_entsize != sizeof(Elf64_Sym)) {
        continue;
      }
      const Elf64_Shdr& strs = sections[sh.sh_link];
      std::string names(strs.sh_size, '\0');
      std::vector<Elf64_Sym> syms(sh.sh_size / sizeof(Elf64_Sym));
      if (!readAt(fd, strs.sh_offset, names.data(), names.size()) ||
          !readAt(fd, sh.sh_offset, syms.data(), syms.size())) {
        continue;
      }
      for (const Elf64_Sym& s : syms) {
        // A symbol without a size could never cover an address in find.
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_size == 0 ||
            s.st_name >= names.size()) {
          continue;
        }
        symbols_.push_back(Symbol{s.st_value, s.st_size, std::string(names.c_str() + s.st_name)});
      }
    }
  }

  std::vector<Symbol> symbols_;
};

// The loaded object that maps `address`: its file and load bias.
struct ObjectOf {
  std::uintptr_t address = 0;
  bool found = false;
  std::string path;
  std::uintptr_t bias = 0;
};

// Each loadable segment spans p_memsz bytes from the bias plus its p_vaddr. Returning 1 ends the
// walk of dl_iterate_phdr; 0 moves on to the next object.
int findObject(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto* q = static_cast<ObjectOf*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (q->address >= start && q->address < start + ph.p_memsz) {
      q->found = true;
      q->bias = info->dlpi_addr;
      const char* name = info->dlpi_name;
      // The main program has an empty name.
      q->path = (name != nullptr && *name != '\0') ? name : "/proc/self/exe";
      return 1;
    }
  }
  return 0;
}

// The lock is held while a file loads, so two callers don't parse the same one twice. Tables are
// never removed, so the returned reference stays valid after the lock is released.
const SymbolTable& tableFor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<SymbolTable>> tables;
  std::lock_guard lock(mu);
  auto& t = tables[path];
  if (!t) t = std::make_unique<SymbolTable>(path);
  return *t;
}

std::string demangle(const std::string& name) {
  int status = 0;
  // Names that aren't mangled, such as those of C functions, make this fail and are returned as
  // they stand. The result is malloc'ed, hence the free.
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

}  // namespace

std::string symbolName(std::uintptr_t address) {
  ObjectOf q;
  q.address = address;
  dl_iterate_phdr(findObject, &q);
  if (q.found) {
    if (const Symbol* s = tableFor(q.path).find(address - q.bias)) return demangle(s->name);
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    return demangle(info.dli_sname);
  }
  return {};
}

std::string lookupSymbols(std::string_view addresses) {
  std::string out;
  while (!addresses.empty()) {
    const auto plus = addresses.find('+');
    std::string_view word = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    // from_chars with base 16 doesn't accept a 0x prefix.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    std::uintptr_t pc = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    // The whole word must be hexadecimal: in "0x401005+zz" the first word gives pc 0x401005 and zz
    // is skipped without a line.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    const std::string name = symbolName(pc);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  return out;
}

}  // namespace plova::cli
