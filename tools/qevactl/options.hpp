// The global flags, which every command takes.
#pragma once

namespace qevactl {

struct Options {
  bool json = false;
  bool verbose = false;
};
Options& options();

}  // namespace qevactl
