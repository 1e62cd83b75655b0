// The panel's page, script and style sheet, compiled into qevad from tools/qevad/http/page/ (the
// build writes them into a source file, see embed_page.cmake), so nothing is loaded from
// elsewhere and the page always matches the daemon serving it.
#pragma once

#include <span>
#include <string_view>

namespace qevad::http {

struct PageFile {
  std::string_view path;  // as requested, e.g. "/panel.js"; the page itself is "/"
  std::string_view content_type;
  std::string_view body;
};

std::span<const PageFile> page_files();

}  // namespace qevad::http
