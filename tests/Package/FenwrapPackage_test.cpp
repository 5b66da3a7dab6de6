// The package is a plug-in of the framework layer: it must not need the
// driver library, neither by name nor by any symbol of its interface.
#include "Package/FenwrapPackage.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Needed collects the library names from DT_NEEDED entries of the dynamic section. Undefined
// collects the names of dynamic symbols whose section index is SHN_UNDEF, which are the symbols
// the library expects another object to supply.
struct DynamicInfo {
  std::vector<std::string> Needed;
  std::vector<std::string> Undefined;
};

template <class T>
const T* At(const std::vector<char>& f, uint64_t offset) {
  // The size is compared as f.size() - offset, after checking that offset is not past the end, so
  // that offset + sizeof(T) cannot wrap around for a huge offset read from the file.
  if (offset > f.size() || f.size() - offset < sizeof(T)) throw std::runtime_error("truncated ELF");
  return reinterpret_cast<const T*>(f.data() + offset);
}

std::string Str(const std::vector<char>& f, uint64_t offset) {
  // strnlen stops at the end of the buffer, so a string with no terminating NUL ends at the end of
  // the file instead of reading past it.
  if (offset >= f.size()) throw std::runtime_error("bad ELF string");
  return std::string(f.data() + offset, strnlen(f.data() + offset, f.size() - offset));
}

DynamicInfo ReadDynamic(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto* eh = At<Elf64_Ehdr>(f, 0);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("not a 64-bit ELF file");
  DynamicInfo info;
  for (int i = 0; i < eh->e_shnum; ++i) {
    auto* sh = At<Elf64_Shdr>(f, eh->e_shoff + static_cast<uint64_t>(i) * eh->e_shentsize);
    if (sh->sh_type != SHT_DYNAMIC && sh->sh_type != SHT_DYNSYM) continue;
    // For both section types, sh_link names the string table that their d_val and st_name offsets
    // point into.
    auto* strtab = At<Elf64_Shdr>(f, eh->e_shoff + static_cast<uint64_t>(sh->sh_link) * eh->e_shentsize);
    // This walks whole entries of sh_entsize bytes while a complete entry still fits inside
    // sh_size.
    for (uint64_t off = 0; off + sh->sh_entsize <= sh->sh_size; off += sh->sh_entsize) {
      if (sh->sh_type == SHT_DYNAMIC) {
        auto* d = At<Elf64_Dyn>(f, sh->sh_offset + off);
        if (d->d_tag == DT_NEEDED) info.Needed.push_back(Str(f, strtab->sh_offset + d->d_un.d_val));
      } else {
        auto* s = At<Elf64_Sym>(f, sh->sh_offset + off);
        // A nonzero st_name skips the null symbol at index 0, which is also SHN_UNDEF but has an
        // empty name.
        if (s->st_shndx == SHN_UNDEF && s->st_name) info.Undefined.push_back(Str(f, strtab->sh_offset + s->st_name));
      }
    }
  }
  return info;
}

}  // namespace

// Needing kwframework but nothing named kelpwire, and importing no DBX-prefixed, getSQLDriver or
// _ZN2kw (Itanium-mangled namespace kw) symbol, shows the package binds only to the framework.
TEST(FenwrapPackage, HasNoDependencyOnTheDriverLibrary) {
  auto info = ReadDynamic(FENWRAP_LIBRARY_PATH);
  bool framework = false;
  for (auto& n : info.Needed) {
    EXPECT_EQ(n.find("kelpwire"), std::string::npos) << n;
    framework = framework || n.find("kwframework") != std::string::npos;
  }
  EXPECT_TRUE(framework);
  // The check stops the loop below from passing vacuously when the parse finds no undefined
  // symbols at all.
  ASSERT_FALSE(info.Undefined.empty());
  for (auto& s : info.Undefined) {
    EXPECT_NE(s.rfind("DBX", 0), 0u) << s;
    EXPECT_EQ(s.find("getSQLDriver"), std::string::npos) << s;
    EXPECT_EQ(s.find("_ZN2kw"), std::string::npos) << s;
  }
}
