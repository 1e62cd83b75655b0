// The token that every write request of the panel carries. Either read from a configured file
// or, when none is configured, made at start from the kernel's random source and written to a
// file only qevad's user can read. There is no built-in token, and the token is never logged.
#pragma once

#include <string>
#include <string_view>

namespace qevad::http {

struct WriteToken {
  std::string value;
  std::string file;  // where it was read from or written to: the log may name this
  bool generated = false;
};

// Throws std::runtime_error naming the file and the reason: ConfigError for a configured file
// that read_secret_file() refuses (kMinimumTokenLength characters at least), a plain one for a
// generated file that cannot be written.
WriteToken load_write_token(const std::string& configured_file, const std::string& generated_file);

// What load_write_token() would refuse, without writing anything: the configured file read,
// or the generated file's directory present and writable. Throws as load_write_token() does.
void check_write_token(const std::string& configured_file, const std::string& generated_file);

// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view given);

}  // namespace qevad::http
