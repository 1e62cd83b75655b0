/*
 * Holds the one set of flags shared by the program.
 */
#include "options.hpp"

namespace qevactl {

Options& options() {
  static Options instance;
  return instance;
}

}  // namespace qevactl
