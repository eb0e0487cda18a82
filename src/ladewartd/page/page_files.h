#pragma once

#include <string_view>

// The page's files as the build embedded them (src/ladewartd/page/, turned
// into a generated page_files.cc by page/embed.cmake): the program serves
// its page from these, with no file to install or find at run time. They
// live for the whole program.
namespace ladewartd::page_files {

extern const std::string_view kIndexHtml;  // page/index.html
extern const std::string_view kPageJs;     // page/page.js
extern const std::string_view kPageCss;    // page/page.css

}  // namespace ladewartd::page_files
