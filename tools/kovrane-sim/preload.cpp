// What a program started by kovrane-sim preloads: the simulator library, after what LD_PRELOAD
// holds already, and ahead of everything an AddressSanitizer runtime when the program or the
// simulator library itself needs one. That runtime refuses to start ("ASan runtime does not
// come first in initial library list") unless it is the first library loaded, which a
// preloaded simulator would otherwise be. docs/trace.md describes it.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "elf_needed.hpp"
#include "tool.hpp"

namespace kovrane_sim {
namespace {

bool is_address_sanitizer(std::string_view library) {
  const std::string_view name = library.substr(library.rfind('/') + 1);
  return name.starts_with("libasan.so") || name.starts_with("libclang_rt.asan");
}

// The program's file as posix_spawnp finds it, or an empty text.
std::string program_file(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    std::string candidate = (directory.empty() ? "." : std::string(directory)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
      return candidate;
    if (colon == std::string_view::npos) return {};
    directories.remove_prefix(colon + 1);
  }
}

// The ASan runtime that `file` names among its needs, if any.
std::string runtime_needed_by(const std::string& file) {
  const auto needed = elf_needed(file);
  if (!needed) return {};
  const auto runtime = std::ranges::find_if(*needed, is_address_sanitizer);
  return runtime == needed->end() ? std::string{} : *runtime;
}

// The file this process loaded for a library it needs by `name`; `name` itself when none.
std::string loaded_file(const std::string& name) {
  std::string found = name;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& wanted = *static_cast<std::string*>(data);
        const std::string_view loaded = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (loaded.ends_with("/" + wanted)) {
          wanted = loaded;
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

}  // namespace

void preload_simulator(const std::string& program) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&sim::board), &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("cannot find the simulator library");
  const std::string library = info.dli_fname;

  // ld.so takes blanks and colons between the entries.
  std::vector<std::string> runtimes;
  std::vector<std::string> others;
  const char* preload = std::getenv("LD_PRELOAD");
  std::string_view entries = preload != nullptr ? preload : "";
  while (!entries.empty()) {
    const std::size_t end = entries.find_first_of(": ");
    const std::string entry(entries.substr(0, end));
    entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
    if (!entry.empty()) (is_address_sanitizer(entry) ? runtimes : others).push_back(entry);
  }
  if (runtimes.empty()) {
    // By the name the program needs it: ld.so then finds it for the preload as it would for
    // the program (its run path included).
    std::string runtime = runtime_needed_by(program_file(program));
    if (runtime.empty()) {
      runtime = runtime_needed_by(library);
      if (!runtime.empty()) runtime = loaded_file(runtime);
    }
    if (!runtime.empty()) runtimes.push_back(runtime);
  }
  if (std::ranges::find(others, library) == others.end()) others.push_back(library);

  std::string list;
  for (const auto* part : {&runtimes, &others})
    for (const std::string& entry : *part) list += (list.empty() ? "" : ":") + entry;
  ::setenv("LD_PRELOAD", list.c_str(), 1);
}

}  // namespace kovrane_sim
