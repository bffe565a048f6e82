// The export contract of the shared library: src/exports.txt lists the 167
// exported functions, skf.h declares exactly those, the linker files made
// from the list (the GNU version script and the Windows module-definition
// file) name exactly those, and libskf.so exports nothing else. The library's dynamic symbol table is read straight from the
// ELF file, so the check needs no external tool.
#include <skf/skf.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const library_path = SKF_TEST_BINARY_DIR "/src/libskf.so";
const char* const exports_path = SKF_TEST_SOURCE_DIR "/src/exports.txt";
const char* const header_path = SKF_TEST_SOURCE_DIR "/include/skf/skf.h";
const char* const version_script_path = SKF_TEST_BINARY_DIR "/src/skf.map";
const char* const module_definition_path = SKF_TEST_BINARY_DIR "/src/skf.def";

// Symbols that a linker may define in any shared object by itself: the
// init/fini entry points and the section boundary markers of GNU ld. They
// are not functions of ours, so their presence says nothing about the
// export list.
const std::set<std::string> linker_symbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};

struct dynamic_symbol {
  std::string name;
  unsigned type = 0;  // STT_*
  bool defined = false;
  bool exported = false;  // defined, global or weak, visible from outside
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Copies a T out of the image at offset, or fails when it does not fit.
template <typename T>
bool read_at(const std::vector<uint8_t>& image, uint64_t offset, T* out) {
  if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
  std::memcpy(out, image.data() + offset, sizeof(T));
  return true;
}

template <typename Ehdr, typename Shdr, typename Sym>
std::optional<std::vector<dynamic_symbol>> parse_dynsym(const std::vector<uint8_t>& image,
                                                        std::string* error) {
  Ehdr eh;
  if (!read_at(image, 0, &eh)) return *error = "truncated ELF header", std::nullopt;
  if (eh.e_shoff == 0 || eh.e_shnum == 0) return *error = "no section headers", std::nullopt;
  if (eh.e_shentsize != sizeof(Shdr)) return *error = "unexpected section header size", std::nullopt;

  std::vector<Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!read_at(image, eh.e_shoff + i * sizeof(Shdr), &sections[i]))
      return *error = "truncated section header table", std::nullopt;
  }

  const Shdr* dynsym = nullptr;
  for (const Shdr& s : sections) {
    if (s.sh_type == SHT_DYNSYM) dynsym = &s;
  }
  if (!dynsym) return *error = "no .dynsym section", std::nullopt;
  if (dynsym->sh_entsize != sizeof(Sym)) return *error = "unexpected symbol size", std::nullopt;
  if (dynsym->sh_link >= sections.size()) return *error = "bad string table link", std::nullopt;
  const Shdr& strtab = sections[dynsym->sh_link];
  if (strtab.sh_offset > image.size() || image.size() - strtab.sh_offset < strtab.sh_size)
    return *error = "truncated string table", std::nullopt;

  std::vector<dynamic_symbol> out;
  const uint64_t count = dynsym->sh_size / sizeof(Sym);
  for (uint64_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
    Sym sym;
    if (!read_at(image, dynsym->sh_offset + i * sizeof(Sym), &sym))
      return *error = "truncated symbol table", std::nullopt;
    if (sym.st_name >= strtab.sh_size) return *error = "symbol name out of range", std::nullopt;
    const char* first = reinterpret_cast<const char*>(image.data() + strtab.sh_offset + sym.st_name);
    const size_t room = strtab.sh_size - sym.st_name;
    const size_t length = strnlen(first, room);
    if (length == room) return *error = "unterminated symbol name", std::nullopt;

    dynamic_symbol d;
    d.name.assign(first, length);
    d.type = ELF64_ST_TYPE(sym.st_info);  // same bit layout as ELF32_ST_TYPE
    const unsigned bind = ELF64_ST_BIND(sym.st_info);
    const unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
    d.defined = sym.st_shndx != SHN_UNDEF;
    d.exported = d.defined && (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
                 (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
    out.push_back(std::move(d));
  }
  return out;
}

// All symbols of the dynamic symbol table of a shared object.
std::optional<std::vector<dynamic_symbol>> read_dynamic_symbols(const std::string& path,
                                                                std::string* error) {
  const std::vector<uint8_t> image = read_file(path);
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
    return *error = path + ": not an ELF file", std::nullopt;
  const bool little_host = [] {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
  }();
  if (image[EI_DATA] != (little_host ? ELFDATA2LSB : ELFDATA2MSB))
    return *error = path + ": foreign byte order", std::nullopt;
  if (image[EI_CLASS] == ELFCLASS64) return parse_dynsym<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image, error);
  if (image[EI_CLASS] == ELFCLASS32) return parse_dynsym<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image, error);
  return *error = path + ": unknown ELF class", std::nullopt;
}

std::vector<std::string> read_export_list() {
  std::ifstream in(exports_path);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    names.push_back(line.substr(first, last - first + 1));
  }
  return names;
}

// Names of the functions that the header declares with the export macro and
// the calling convention; comments are removed first so that a name
// mentioned in a comment does not count.
std::vector<std::string> read_header_declarations() {
  std::ifstream in(header_path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text =
      std::regex_replace(buffer.str(), std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*)"), " ");
  static const std::regex declaration(R"(SKF_EXPORT\s+(\w+)\s+SKF_API\s+(\w+)\s*\()");
  std::vector<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it)
    names.push_back((*it)[2]);
  return names;
}

TEST(Exports, ListHas167UniqueFunctionNames) {
  const auto names = read_export_list();
  ASSERT_EQ(names.size(), 167u);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << "a name is listed twice";

  // 150 SKF_ functions, 9 VKF_ extensions, 2 SKFEX_ shortcuts, 6 ZAL_ e-seal
  // functions.
  std::map<std::string, int> by_prefix;
  static const std::regex valid(R"((SKF|VKF|SKFEX|ZAL)_[A-Za-z0-9_]+)");
  for (const auto& n : names) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(n, m, valid)) << n;
    ++by_prefix[m[1]];
  }
  EXPECT_EQ(by_prefix["SKF"], 150);
  EXPECT_EQ(by_prefix["VKF"], 9);
  EXPECT_EQ(by_prefix["SKFEX"], 2);
  EXPECT_EQ(by_prefix["ZAL"], 6);
}

TEST(Exports, HeaderDeclaresExactlyTheListedFunctions) {
  const auto listed = read_export_list();
  const auto declared = read_header_declarations();
  const std::set<std::string> listed_set(listed.begin(), listed.end());
  const std::set<std::string> declared_set(declared.begin(), declared.end());
  EXPECT_EQ(declared.size(), declared_set.size()) << "a function is declared twice";
  for (const auto& n : listed_set) EXPECT_TRUE(declared_set.count(n)) << n << " has no prototype";
  for (const auto& n : declared_set) EXPECT_TRUE(listed_set.count(n)) << n << " is not in exports.txt";
  EXPECT_EQ(declared_set.size(), 167u);
}

// The words of a file, comments (from '#' or ';' to the end of a line in a
// module-definition file) already removed by the caller.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The global names of a version script of the form
//   { global: name; name; ... local: *; };
// or an error text when the script has another shape.
std::vector<std::string> read_version_script(std::string* error) {
  const auto words = words_of(read_text(version_script_path));
  const std::vector<std::string> tail = {"local:", "*;", "};"};
  if (words.size() < 2 + tail.size() || words[0] != "{" || words[1] != "global:" ||
      !std::equal(tail.begin(), tail.end(), words.end() - tail.size())) {
    *error = "not a version script with one global and one local part";
    return {};
  }
  std::vector<std::string> names;
  for (auto it = words.begin() + 2; it != words.end() - tail.size(); ++it) {
    if (it->size() < 2 || it->back() != ';') {
      *error = "global entry without ';': " + *it;
      return {};
    }
    names.push_back(it->substr(0, it->size() - 1));
  }
  return names;
}

// The names of a module-definition file that has one EXPORTS section.
std::vector<std::string> read_module_definition(std::string* error) {
  const std::string text =
      std::regex_replace(read_text(module_definition_path), std::regex(R"([;#][^\n]*)"), " ");
  auto words = words_of(text);
  if (words.empty() || words[0] != "EXPORTS") {
    *error = "module-definition file does not start with EXPORTS";
    return {};
  }
  words.erase(words.begin());
  return words;
}

TEST(Exports, LinkerFilesNameTheListedFunctionsInOrder) {
  const auto listed = read_export_list();
  ASSERT_EQ(listed.size(), 167u);
  std::string error;
  const auto from_map = read_version_script(&error);
  ASSERT_TRUE(error.empty()) << version_script_path << ": " << error;
  const auto from_def = read_module_definition(&error);
  ASSERT_TRUE(error.empty()) << module_definition_path << ": " << error;
  EXPECT_EQ(from_map, listed) << "the version script differs from exports.txt";
  EXPECT_EQ(from_def, listed) << "the module-definition file differs from exports.txt";
  EXPECT_EQ(from_map, from_def);

  // And both name exactly the functions that the header declares.
  const auto declared = read_header_declarations();
  const std::set<std::string> declared_set(declared.begin(), declared.end());
  EXPECT_EQ(std::set<std::string>(from_map.begin(), from_map.end()), declared_set);
  EXPECT_EQ(std::set<std::string>(from_def.begin(), from_def.end()), declared_set);
}

TEST(Exports, ReaderSeesTheSymbolsOfAKnownLibrary) {
  // The reader must find exported functions where there are some: the C
  // library that this test runs with exports malloc (a plain function) and
  // memcpy (an indirect function on common builds), and does not export its
  // own imports as definitions.
  std::string libc_path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "/libc.so")) {
          *static_cast<std::string*>(out) = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &libc_path);
  ASSERT_FALSE(libc_path.empty()) << "the C library is not loaded from a file";

  std::string error;
  const auto symbols = read_dynamic_symbols(libc_path, &error);
  ASSERT_TRUE(symbols) << error;
  std::map<std::string, dynamic_symbol> by_name;
  for (const auto& s : *symbols) by_name.emplace(s.name, s);
  ASSERT_TRUE(by_name.count("malloc"));
  EXPECT_TRUE(by_name["malloc"].exported);
  EXPECT_EQ(by_name["malloc"].type, unsigned(STT_FUNC));
  ASSERT_TRUE(by_name.count("memcpy"));
  EXPECT_TRUE(by_name["memcpy"].exported);
  EXPECT_TRUE(by_name["memcpy"].type == STT_FUNC || by_name["memcpy"].type == STT_GNU_IFUNC);
  // The C library also imports a few symbols from the run-time linker;
  // those are read as undefined and not exported.
  size_t undefined = 0, exported = 0;
  for (const auto& s : *symbols) {
    if (!s.defined) {
      ++undefined;
      EXPECT_FALSE(s.exported) << s.name;
    }
    if (s.exported) ++exported;
  }
  EXPECT_GT(undefined, 0u);
  EXPECT_GT(exported, 1000u);
}

TEST(Exports, LibraryExportsOnlyListedFunctions) {
  std::string error;
  const auto symbols = read_dynamic_symbols(library_path, &error);
  ASSERT_TRUE(symbols) << error;
  // Every shared object built by this toolchain imports something (the C++
  // runtime's finaliser at least), so a table without undefined entries
  // would mean a misread.
  size_t undefined = 0;
  for (const auto& s : *symbols) undefined += s.defined ? 0 : 1;
  ASSERT_GT(undefined, 0u);

  const auto listed = read_export_list();
  const std::set<std::string> listed_set(listed.begin(), listed.end());
  size_t exported = 0;
  for (const auto& s : *symbols) {
    if (!s.exported || linker_symbols.count(s.name)) continue;
    ++exported;
    EXPECT_TRUE(listed_set.count(s.name)) << s.name << " is exported but not in exports.txt";
    EXPECT_TRUE(s.type == STT_FUNC || s.type == STT_GNU_IFUNC) << s.name << " is not a function";
  }
  RecordProperty("exported_functions", static_cast<int>(exported));
}

TEST(Exports, DynamicLinkerAgreesWithTheSymbolTable) {
  // The run-time view of the same contract: a listed name resolves in the
  // loaded library exactly when the symbol table says it is exported.
  std::string error;
  const auto symbols = read_dynamic_symbols(library_path, &error);
  ASSERT_TRUE(symbols) << error;
  std::set<std::string> exported;
  for (const auto& s : *symbols) {
    if (s.exported) exported.insert(s.name);
  }

  void* lib = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const auto& name : read_export_list()) {
    const bool resolves = dlsym(lib, name.c_str()) != nullptr;
    EXPECT_EQ(resolves, exported.count(name) == 1) << name;
  }
  dlclose(lib);
}

}  // namespace
