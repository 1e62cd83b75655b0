// Every file qevad reads (the configuration, password and token files, keys): opened without
// blocking (O_NONBLOCK, then fstat), so a FIFO or a device never stalls the event loop, and
// refused unless it is a regular file. Errors are ConfigError "PATH: reason".
#pragma once

#include <cstddef>
#include <string>

namespace qevad {

// The whole file, at most `max_size` bytes (more is refused).
std::string read_regular_file(const std::string& path, std::size_t max_size);

// A secret of one line (a password, a token): also refused when group or others may read it
// (chmod 600), when it has more than one line or fewer than `min_length` characters. `what`
// names it in the message ("mqtt.password_file"). Returns the line without its end.
std::string read_secret_file(const std::string& path, const std::string& what,
                             std::size_t min_length);

// For files that a library reads itself (TLS certificates, keys): exists, is a regular file,
// and, when `secret`, is not readable by group or others.
void check_regular_file(const std::string& path, const std::string& what, bool secret);

}  // namespace qevad
