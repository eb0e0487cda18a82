# Writes OUT, a C++ source with the page's three files (in DIR) as byte
# arrays, so the program carries its page and nothing is installed for it.
# Byte arrays rather than raw strings: any byte, and any ")" followed by a
# quote, is safe in one. Run by the build (cmake -P) whenever a file changes.
set(files "kIndexHtml=index.html" "kPageJs=page.js" "kPageCss=page.css")
set(arrays "")
set(views "")
foreach(entry IN LISTS files)
  string(REGEX MATCH "^([^=]+)=(.+)$" ignored "${entry}")
  set(name "${CMAKE_MATCH_1}")
  set(file "${CMAKE_MATCH_2}")
  file(READ "${DIR}/${file}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "${DIR}/${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${file}\nconstexpr unsigned char ${name}Bytes[] = {\n    ${bytes}\n};\n")
  string(APPEND views "const std::string_view ${name}(reinterpret_cast<const char*>(${name}Bytes),\n"
                      "                            sizeof ${name}Bytes);\n")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated at build time from src/ladewartd/page/ by embed.cmake; edit the files there.\n"
  "#include \"ladewartd/page/page_files.h\"\n\n"
  "namespace ladewartd::page_files {\nnamespace {\n\n${arrays}\n}  // namespace\n\n${views}\n"
  "}  // namespace ladewartd::page_files\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
