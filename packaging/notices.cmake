# The notices of the code of other projects that is compiled or linked into
# the programs: share/doc/ladewart/NOTICE, written at configure time from
# what this build really links (the archives the compiler and the library
# searches found, and the Debian packages and versions they come from), and
# the licence texts in share/doc/ladewart/licenses/.
#
# Only code that ends up inside our executables needs a notice here: a
# shared library that is loaded at run time comes with its own package and
# copyright file. A new library that is linked statically (or whose headers
# put code into ours) gets a ladewart_notice() call below.
#
# Everything is staged in ${LADEWART_DOC_STAGE} (build-dir/doc/ladewart), so
# that scripts can ship the static executable's notices without installing.

set(LADEWART_DOC_STAGE ${CMAKE_BINARY_DIR}/doc/ladewart)
file(REMOVE_RECURSE ${LADEWART_DOC_STAGE})
file(MAKE_DIRECTORY ${LADEWART_DOC_STAGE}/licenses)

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR)
  set(ladewart_notice_arch ${CMAKE_SYSTEM_PROCESSOR})
else()
  set(ladewart_notice_arch ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()

# Where the file came from: "Debian package P (V), source package S (SV)",
# found with dpkg-query; or the bare path on a system without dpkg.
function(ladewart_debian_origin path out)
  set(result "${path} (not from a Debian package)")
  if(EXISTS "${path}")
    file(REAL_PATH "${path}" real)
    execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner ERROR_QUIET
                    RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed)
      # Merged /usr: dpkg may know the file under /lib rather than /usr/lib.
      string(REGEX REPLACE "^/usr/" "/" unmerged "${real}")
      execute_process(COMMAND dpkg-query -S "${unmerged}" OUTPUT_VARIABLE owner ERROR_QUIET
                      RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(NOT failed)
      string(REGEX REPLACE "\n.*" "" owner "${owner}")
      string(REGEX REPLACE ": .*$" "" package "${owner}")
      string(REGEX REPLACE ",.*$" "" package "${package}")
      execute_process(COMMAND dpkg-query -W "-f=\${Version}|\${source:Package}|\${source:Version}" "${package}"
                      OUTPUT_VARIABLE fields RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed)
        string(REPLACE "|" ";" fields "${fields}")
        list(GET fields 0 version)
        list(GET fields 1 source)
        list(GET fields 2 source_version)
        set(result "Debian binary package ${package} ${version}, built from Debian source package ${source} ${source_version}\n  (apt-get source ${source}=${source_version}; older versions are in Debian's snapshot archive)")
      endif()
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(ladewart_notices "")
set(ladewart_notice_licenses "")
# ladewart_notice(NAME <what> IN <which programs> FILE <file linked or included>
#                 COPYRIGHT <holders> LICENSE <short name> TEXT <licence text files...>)
function(ladewart_notice)
  cmake_parse_arguments(ARG "" "NAME;IN;FILE;COPYRIGHT;LICENSE" "TEXT" ${ARGN})
  ladewart_debian_origin("${ARG_FILE}" origin)
  set(texts "")
  foreach(text IN LISTS ARG_TEXT)
    string(APPEND texts " licenses/${text}")
  endforeach()
  set(entry "* ${ARG_NAME}\n  In: ${ARG_IN}\n  Copyright: ${ARG_COPYRIGHT}\n  Licence: ${ARG_LICENSE} (texts:${texts})\n  Taken from: ${ARG_FILE}\n  ${origin}\n")
  set(ladewart_notices "${ladewart_notices}\n${entry}" PARENT_SCOPE)
  set(licenses ${ladewart_notice_licenses} ${ARG_TEXT})
  list(REMOVE_DUPLICATES licenses)
  set(ladewart_notice_licenses ${licenses} PARENT_SCOPE)
endfunction()

function(ladewart_compiler_file option out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${option} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS "${path}")
    file(REAL_PATH "${path}" path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

get_target_property(ladewart_json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(LADEWART_JSON_HEADER nlohmann/json.hpp HINTS ${ladewart_json_includes} NO_CACHE)
ladewart_compiler_file(-print-libgcc-file-name ladewart_libgcc)

if(LADEWART_STATIC)
  set(ladewart_notice_kind "the static executable Ladewart (${ladewart_notice_arch}); everything it needs is linked into it")
  ladewart_compiler_file(-print-file-name=libc.a ladewart_libc)
  ladewart_compiler_file(-print-file-name=libstdc++.a ladewart_libstdcxx)
  ladewart_notice(NAME "GNU C Library (glibc): libc.a"
    IN "Ladewart" FILE "${ladewart_libc}"
    COPYRIGHT "Free Software Foundation, Inc., and others (see the copyright file of Debian's glibc)"
    LICENSE "LGPL-2.1+; some parts under more permissive licences"
    TEXT LGPL-2.1)
  ladewart_notice(NAME "GNU C++ Library (libstdc++): libstdc++.a"
    IN "Ladewart" FILE "${ladewart_libstdcxx}"
    COPYRIGHT "Free Software Foundation, Inc."
    LICENSE "GPL-3+ with the GCC Runtime Library Exception 3.1"
    TEXT GPL-3 GCC-exception-3.1)
  ladewart_notice(NAME "GCC runtime library (libgcc, libgcc_eh)"
    IN "Ladewart" FILE "${ladewart_libgcc}"
    COPYRIGHT "Free Software Foundation, Inc."
    LICENSE "GPL-3+ with the GCC Runtime Library Exception 3.1"
    TEXT GPL-3 GCC-exception-3.1)
  ladewart_notice(NAME "OpenSSL: libcrypto.a (SHA-1 and base64, and what they pull in)"
    IN "Ladewart" FILE "${OPENSSL_CRYPTO_LIBRARY}"
    COPYRIGHT "The OpenSSL Project Authors"
    LICENSE "Apache-2.0"
    TEXT Apache-2.0)
  ladewart_notice(NAME "JSON for Modern C++ (nlohmann/json), header-only"
    IN "Ladewart" FILE "${LADEWART_JSON_HEADER}"
    COPYRIGHT "2013-2022 Niels Lohmann"
    LICENSE "Expat (MIT)"
    TEXT Expat)
else()
  set(ladewart_notice_kind "the programs Ladewart and ladewartd (${ladewart_notice_arch}); the shared libraries they load come with their own packages and copyright files")
  if(LADEWART_CRYPTO_ARCHIVE_PATH)
    ladewart_notice(NAME "OpenSSL: libcrypto.a (SHA-1 and base64, and what they pull in)"
      IN "Ladewart (ladewartd loads the shared libcrypto)" FILE "${LADEWART_CRYPTO_ARCHIVE_PATH}"
      COPYRIGHT "The OpenSSL Project Authors"
      LICENSE "Apache-2.0"
      TEXT Apache-2.0)
  endif()
  ladewart_notice(NAME "GCC runtime library (the parts of libgcc linked statically) and libstdc++'s header templates"
    IN "Ladewart, ladewartd" FILE "${ladewart_libgcc}"
    COPYRIGHT "Free Software Foundation, Inc."
    LICENSE "GPL-3+ with the GCC Runtime Library Exception 3.1"
    TEXT GPL-3 GCC-exception-3.1)
  ladewart_notice(NAME "JSON for Modern C++ (nlohmann/json), header-only"
    IN "Ladewart, ladewartd" FILE "${LADEWART_JSON_HEADER}"
    COPYRIGHT "2013-2022 Niels Lohmann"
    LICENSE "Expat (MIT)"
    TEXT Expat)
endif()

# The licence texts. Those Debian has in /usr/share/common-licenses are
# copied from there only for the static executable, which goes to systems
# without them; the others always come along.
set(ladewart_common_licenses Apache-2.0 LGPL-2.1 GPL-3)
foreach(text IN LISTS ladewart_notice_licenses)
  if(text IN_LIST ladewart_common_licenses)
    if(LADEWART_STATIC)
      if(text STREQUAL "Apache-2.0")
        file(COPY_FILE ${PROJECT_SOURCE_DIR}/LICENSE ${LADEWART_DOC_STAGE}/licenses/${text})
      elseif(EXISTS /usr/share/common-licenses/${text})
        file(COPY_FILE /usr/share/common-licenses/${text} ${LADEWART_DOC_STAGE}/licenses/${text})
      else()
        message(FATAL_ERROR "notices: no /usr/share/common-licenses/${text} to ship with the static executable")
      endif()
    endif()
  else()
    file(COPY_FILE ${CMAKE_CURRENT_SOURCE_DIR}/licenses/${text} ${LADEWART_DOC_STAGE}/licenses/${text})
  endif()
endforeach()
if(LADEWART_STATIC)
  set(ladewart_notice_where "The texts named are in licenses/ beside this file; Ladewart's own\nlicence is licenses/Apache-2.0.")
else()
  set(ladewart_notice_where "The texts named are in /usr/share/common-licenses/ (Apache-2.0, GPL-3)\nor in licenses/ beside this file (Expat, GCC-exception-3.1).")
endif()

file(WRITE ${LADEWART_DOC_STAGE}/NOTICE
"Ladewart ${LADEWART_VERSION} (build ${LADEWART_BUILD})
Copyright 2025 the Ladewart developers
Licensed under the Apache License, Version 2.0; see copyright beside this file.

This is ${ladewart_notice_kind}.
Code of other projects in it, the exact files it was taken from, and
their Debian packages and versions:
${ladewart_notices}
${ladewart_notice_where}

Sources: the Debian source packages of the versions named above hold the
complete corresponding source of each; Ladewart's own source is the
project's repository. With it you can relink Ladewart against a changed
C library (LGPL-2.1, section 6): build it with -DLADEWART_STATIC=ON.
")
file(COPY_FILE ${CMAKE_CURRENT_SOURCE_DIR}/copyright ${LADEWART_DOC_STAGE}/copyright)
install(DIRECTORY ${LADEWART_DOC_STAGE}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ladewart)
