/*
 * Reads the names of the needed libraries straight from an ELF file's bytes. The entry function
 * opens the file, checks its identification bytes and takes from them the byte order and the
 * class, which picks the 32- or 64-bit record types for one shared template. That template goes
 * from the file header to the program headers, from there to the dynamic section, and last to the
 * string table that holds the names. Each of these reads is checked against the file's size, and
 * record fields stay in the file's byte order until `fix` converts them.
 */
#include "elf_needed.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kovrane_sim {
namespace {

// Far more than any real file has: a damaged header cannot make the reader allocate much.
constexpr std::size_t kMaxHeaders = 4096;
// Entries past this limit are left unread, whereas too many program headers or too large a string
// table make the whole file refused.
constexpr std::size_t kMaxDynamic = 4096;
constexpr std::size_t kMaxStrings = std::size_t{4} * 1024 * 1024;

// Closes the descriptor on every way out of the function, the early returns included.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

template <typename T>
T swapped(T value) {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else {
    auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(value);
    std::ranges::reverse(bytes);
    return std::bit_cast<T>(bytes);
  }
}

// Borrows the descriptor, which must stay open as long as this object is used. `size` is the bound
// for every read.
class ElfFile {
 public:
  ElfFile(int fd, std::uint64_t size, bool other_order)
      : fd_(fd), size_(size), other_order_(other_order) {}

  // `count` records of T at `offset`, each field in this machine's order by `fix`.
  template <typename T>
  std::optional<std::vector<T>> read(std::uint64_t offset, std::size_t count) const {
    // The offset is tested first so that the subtraction cannot wrap, and dividing avoids a
    // product that could overflow. With a size of 100, an offset of 64 and 16-byte records, 36 /
    // 16 allows 2 records and refuses 3.
    if (offset > size_ || count > (size_ - offset) / sizeof(T)) return std::nullopt;
    std::vector<T> records(count);
    const std::size_t bytes = count * sizeof(T);
    // A short read counts as a failure too, as when the file has shrunk since its size was taken.
    if (bytes > 0 && ::pread(fd_, records.data(), bytes, static_cast<off_t>(offset)) !=
                         static_cast<ssize_t>(bytes))
      return std::nullopt;
    return records;
  }
  template <typename T>
  T fix(T value) const {
    return other_order_ ? swapped(value) : value;
  }

 private:
  int fd_;
  std::uint64_t size_;
  bool other_order_;
};

// An empty list means that the file needs nothing; nullopt means that it could not be read as ELF.
template <typename Ehdr, typename Phdr, typename Dyn>
std::optional<std::vector<std::string>> needed_of(const ElfFile& file) {
  const auto header = file.read<Ehdr>(0, 1);
  if (!header) return std::nullopt;
  const Ehdr& ehdr = header->front();
  // The headers are read as an array of Phdr, so a file with another entry size would be misread.
  if (file.fix(ehdr.e_phentsize) != sizeof(Phdr) || file.fix(ehdr.e_phnum) > kMaxHeaders)
    return std::nullopt;
  const auto headers = file.read<Phdr>(file.fix(ehdr.e_phoff), file.fix(ehdr.e_phnum));
  if (!headers) return std::nullopt;

  std::vector<std::string> needed;
  const auto dynamic = std::ranges::find_if(
      *headers, [&](const Phdr& phdr) { return file.fix(phdr.p_type) == PT_DYNAMIC; });
  if (dynamic == headers->end()) return needed;  // linked statically: it needs nothing
  const auto entries = file.read<Dyn>(file.fix(dynamic->p_offset),
                                      static_cast<std::size_t>(std::min<std::uint64_t>(
                                          file.fix(dynamic->p_filesz) / sizeof(Dyn), kMaxDynamic)));
  if (!entries) return std::nullopt;

  std::uint64_t strings_address = 0;
  std::uint64_t strings_size = 0;
  std::vector<std::uint64_t> names;
  for (const Dyn& entry : *entries) {
    const auto tag = static_cast<std::int64_t>(file.fix(entry.d_tag));
    const auto value = static_cast<std::uint64_t>(file.fix(entry.d_un.d_val));
    if (tag == DT_NULL) break;
    // Only offsets into the string table are kept here, since the entry that locates the table may
    // come after the names.
    if (tag == DT_NEEDED) names.push_back(value);
    if (tag == DT_STRTAB) strings_address = value;
    if (tag == DT_STRSZ) strings_size = value;
  }
  if (names.empty()) return needed;
  // The string table's address, as a file offset through the segment that loads it.
  const auto segment = std::ranges::find_if(*headers, [&](const Phdr& phdr) {
    const std::uint64_t start = file.fix(phdr.p_vaddr);
    // The first comparison keeps the subtraction from wrapping for a segment that starts above the
    // address.
    return file.fix(phdr.p_type) == PT_LOAD && strings_address >= start &&
           strings_address - start < file.fix(phdr.p_filesz);
  });
  if (segment == headers->end() || strings_size > kMaxStrings) return std::nullopt;
  // For a table at address 0x1300, in a segment loaded at 0x1000 from file offset 0x200, this
  // reads at 0x500.
  const auto strings =
      file.read<char>(strings_address - file.fix(segment->p_vaddr) + file.fix(segment->p_offset),
                      static_cast<std::size_t>(strings_size));  // at most kMaxStrings
  if (!strings) return std::nullopt;
  for (const std::uint64_t name : names) {
    if (name >= strings->size()) return std::nullopt;
    const auto start = strings->begin() + static_cast<std::ptrdiff_t>(name);
    // The search stops at the table's end, so a last name without its terminator cannot run past
    // it.
    needed.emplace_back(start, std::find(start, strings->end(), '\0'));
  }
  return needed;
}

}  // namespace

std::optional<std::vector<std::string>> elf_needed(const std::string& path) {
  // O_NONBLOCK: a FIFO named as the program does not stall the tool (it is no ELF file).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const Closer closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  unsigned char ident[EI_NIDENT] = {};
  if (::pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  const bool little = ident[EI_DATA] == ELFDATA2LSB;
  if (!little && ident[EI_DATA] != ELFDATA2MSB) return std::nullopt;
  // Fields need swapping only when the file and this machine differ: a big-endian file on a
  // little-endian machine gives false != true, so true.
  const ElfFile file(fd, static_cast<std::uint64_t>(status.st_size),
                     little != (std::endian::native == std::endian::little));
  if (ident[EI_CLASS] == ELFCLASS64) return needed_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(file);
  if (ident[EI_CLASS] == ELFCLASS32) return needed_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(file);
  return std::nullopt;
}

}  // namespace kovrane_sim
