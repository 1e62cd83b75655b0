// The image check's cases (tests/data/image_check.tsv), shared with the Python package's tests:
// each row names an image to make, the rule that refuses it (or ACCEPTED) and the text expected.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QEVA_TEST_DATA
#error "QEVA_TEST_DATA names the directory of tests/data"
#endif

namespace test {

struct ImageCheckCase {
  std::string name;
  std::string image;  // "missing", "directory", "fifo" or "bytes N"
  std::string rule;   // QEVA_IMAGE_ name without the prefix, or ACCEPTED
  std::string text;   // the refusal's reason, or an accepted image's warning ("" for none)

  bool refused() const { return rule != "ACCEPTED"; }
  // The size of a "bytes N" image; -1 for the others.
  long long bytes() const { return image.starts_with("bytes ") ? std::stoll(image.substr(6)) : -1; }

  // Makes the image at `path` (a sparse file for a size).
  void make(const std::filesystem::path& path) const {
    if (image == "directory") {
      std::filesystem::create_directory(path);
    } else if (image == "fifo") {
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
    } else if (bytes() >= 0) {
      std::ofstream{path, std::ios::binary};
      std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes()));
    } else if (image != "missing") {
      throw std::runtime_error("image_check.tsv: unknown image '" + image + "'");
    }
  }
};

inline void PrintTo(const ImageCheckCase& row, std::ostream* out) { *out << row.name; }

inline std::vector<ImageCheckCase> image_check_cases() {
  std::ifstream file(QEVA_TEST_DATA "/image_check.tsv");
  if (!file) throw std::runtime_error("cannot read " QEVA_TEST_DATA "/image_check.tsv");
  std::vector<ImageCheckCase> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ImageCheckCase row;
    std::getline(fields, row.name, '\t');
    std::getline(fields, row.image, '\t');
    std::getline(fields, row.rule, '\t');
    std::getline(fields, row.text);
    if (row.text == "-") row.text.clear();
    cases.push_back(row);
  }
  return cases;
}

}  // namespace test
