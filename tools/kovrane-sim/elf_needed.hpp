// The libraries an ELF program or shared library names as its dynamic needs (DT_NEEDED), read
// from the file itself as ldd's first step does, without loading or running anything of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovrane_sim {

// The DT_NEEDED names, in order ("libasan.so.8", "libc.so.6"); nullopt for a file that is not
// an ELF file this reader understands (a script, a damaged file, no file). 32- and 64-bit, either
// byte order, so a program of another architecture reads too.
std::optional<std::vector<std::string>> elf_needed(const std::string& path);

}  // namespace kovrane_sim
