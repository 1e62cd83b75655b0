# Man pages, written in scdoc (scdoc(5)) and built to troff, gzip-compressed as Debian keeps them.
#
#   qeva_add_man_page(SOURCE docs/man/qevactl.1.scd SECTION 1 COMPONENT qevactl)
#
# builds qevactl.1.gz in the current binary directory (part of the default build) and installs
# it to ${CMAKE_INSTALL_MANDIR}/man1 with the given install component, so it lands in that
# component's package. SOURCE is relative to the current source directory or absolute; its name
# without ".scd" is the page's file name. Without scdoc a developer build skips the pages (one
# message at configure time); QEVA_REQUIRE_MAN_PAGES=ON (the packaging jobs) makes that an error.
option(QEVA_REQUIRE_MAN_PAGES "Fail when scdoc is missing instead of building no man pages" OFF)
find_program(QEVA_SCDOC scdoc)
if(NOT QEVA_SCDOC)
  if(QEVA_REQUIRE_MAN_PAGES)
    message(FATAL_ERROR "scdoc is needed to build the man pages (Debian package scdoc)")
  endif()
  message(STATUS "scdoc not found: man pages are not built (install the Debian package scdoc)")
endif()

function(qeva_add_man_page)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "SOURCE;SECTION;COMPONENT" "")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCE OR NOT arg_SECTION OR NOT arg_COMPONENT)
    message(FATAL_ERROR "qeva_add_man_page(SOURCE file.N.scd SECTION N COMPONENT component)")
  endif()
  if(NOT QEVA_SCDOC)
    return()
  endif()
  get_filename_component(source ${arg_SOURCE} ABSOLUTE)
  get_filename_component(page ${source} NAME)
  string(REGEX REPLACE "\\.scd$" "" page ${page})
  if(NOT page MATCHES "\\.${arg_SECTION}$")
    message(FATAL_ERROR "qeva_add_man_page: ${arg_SOURCE} is not named NAME.${arg_SECTION}.scd")
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${page})
  add_custom_command(OUTPUT ${output}.gz
    COMMAND sh -c "exec \"$0\" <\"$1\" >\"$2\"" ${QEVA_SCDOC} ${source} ${output}
    COMMAND gzip -9nf ${output}
    DEPENDS ${source}
    COMMENT "Building man page ${page}"
    VERBATIM)
  add_custom_target(man-${page} ALL DEPENDS ${output}.gz)
  install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${arg_SECTION}
          COMPONENT ${arg_COMPONENT})
endfunction()
