# Each program's own CMakeLists.txt declares the Debian package its install component becomes:
#
#   qeva_debian_package(COMPONENT component NAME package
#                       SYNOPSIS "one line" DESCRIPTION "a paragraph, wrapped here"
#                       [SECTION section] [DEPENDS "libqevaapi1 (= ${PROJECT_VERSION})" ...]
#                       [ARCHITECTURE all] [CONFFILES /etc/x/x.conf ...]
#                       [CONTROL_EXTRA maintainer scripts ...]
#                       [SHARED_LIBRARY soname-base [EXPORTS src/exports.txt]]
#                       [LINTIAN_OVERRIDES "tag [context]|reason" ...])
#
# Every package gets /usr/share/doc/PACKAGE/copyright and changelog.gz (cmake/debian/) and the
# lintian overrides every package needs (cmake/debian/lintian-overrides.in) plus its own, each
# with its reason. SHARED_LIBRARY (e.g. "libqevaapi 1") makes the package's shlibs file and an
# ldconfig trigger in place of CPack's ldconfig calls; with EXPORTS also its symbols file, each
# symbol at the version of its node in that list (QEVAAPI_1 1.0.0, QEVAAPI_1.1 1.1.0, ...).
#
# DEPENDS are joined with ", "; the shared libraries the package's programs need are added by
# dpkg-shlibdeps (in cross builds, that of the target architecture), except for ARCHITECTURE
# all. CONFFILES are absolute paths as installed on the target (e.g.
# /etc/qevad/qevad.toml); CONTROL_EXTRA are files (postinst, prerm, ...) copied into the package's
# control archive. install.cmake turns the declarations into CPack settings (qeva_debian_apply).
macro(_qeva_debian_setting variable value)
  set_property(GLOBAL APPEND PROPERTY QEVA_DEBIAN_VARIABLES ${prefix}_${variable})
  set_property(GLOBAL PROPERTY ${prefix}_${variable} "${value}")
endmacro()

# The control file's description: the synopsis, then the text in lines that CPack puts after
# one space, so that each is at most 79 columns. No semicolons: CMake lists split on them.
function(_qeva_debian_description synopsis text out)
  string(REGEX REPLACE "[ \t\r\n]+" ";" words "${text}")
  set(result "${synopsis}")
  set(line "")
  foreach(word IN LISTS words)
    if(line STREQUAL "")
      set(longer "${word}")
    else()
      set(longer "${line} ${word}")
    endif()
    string(LENGTH " ${longer}" length)
    if(NOT line STREQUAL "" AND length GREATER 79)
      string(APPEND result "\n${line}")
      set(longer "${word}")
    endif()
    set(line "${longer}")
  endforeach()
  string(APPEND result "\n${line}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# shlibs, symbols and triggers of a shared library package, into `directory`.
function(_qeva_debian_library package library exports directory)
  string(REPLACE " " ";" library_parts "${library}")
  list(GET library_parts 0 base)
  list(GET library_parts 1 soversion)
  # The first version of each node: QEVAAPI_1 is 1.0.0, QEVAAPI_1.1 is 1.1.0.
  set(newest ${PROJECT_VERSION})
  if(exports)
    set(symbols "${base}.so.${soversion} ${package} #MINVER#\n* Build-Depends-Package: ${base}-dev\n")
    file(STRINGS ${exports} lines REGEX "^[A-Za-z_[]")
    foreach(line IN LISTS lines)
      if(line MATCHES "^\\[(.+)\\]$")
        set(node ${CMAKE_MATCH_1})
        string(REGEX MATCH "[0-9]+(\\.[0-9]+)*$" newest ${node})
        if(NOT newest MATCHES "\\.")
          string(APPEND newest ".0")
        endif()
        string(APPEND newest ".0")
        string(APPEND symbols " ${node}@${node} ${newest}\n")
      else()
        string(APPEND symbols " ${line}@${node} ${newest}\n")
      endif()
    endforeach()
    file(WRITE ${directory}/symbols "${symbols}")
  endif()
  file(WRITE ${directory}/shlibs "${base} ${soversion} ${package} (>= ${newest})\n")
  file(WRITE ${directory}/triggers "activate-noawait ldconfig\n")
endfunction()

function(qeva_debian_package)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
                        "COMPONENT;NAME;SYNOPSIS;DESCRIPTION;SECTION;ARCHITECTURE;SHARED_LIBRARY;EXPORTS"
                        "DEPENDS;CONFFILES;CONTROL_EXTRA;LINTIAN_OVERRIDES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_COMPONENT OR NOT arg_NAME OR NOT arg_SYNOPSIS OR
     NOT arg_DESCRIPTION)
    message(FATAL_ERROR "qeva_debian_package(COMPONENT c NAME n SYNOPSIS s DESCRIPTION d ...): "
                        "missing or unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  string(TOUPPER ${arg_COMPONENT} component)
  set(prefix CPACK_DEBIAN_${component})
  set_property(GLOBAL APPEND PROPERTY QEVA_DEBIAN_COMPONENTS ${arg_COMPONENT})
  set(control ${PROJECT_BINARY_DIR}/debian/${arg_COMPONENT})
  file(MAKE_DIRECTORY ${control})

  _qeva_debian_setting(PACKAGE_NAME ${arg_NAME})
  _qeva_debian_description("${arg_SYNOPSIS}" "${arg_DESCRIPTION}" description)
  _qeva_debian_setting(DESCRIPTION "${description}")

  # What every package carries in its documentation directory, and its lintian overrides.
  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${arg_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${doc} COMPONENT ${arg_COMPONENT})
  set(PACKAGE ${arg_NAME})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides.in ${control}/lintian-overrides
                 @ONLY)
  foreach(override IN LISTS arg_LINTIAN_OVERRIDES)
    string(REPLACE "|" ";" override "${override}")
    list(GET override 0 tag)
    list(GET override 1 reason)
    file(APPEND ${control}/lintian-overrides "# ${reason}\n${arg_NAME}: ${tag}\n")
  endforeach()
  install(FILES ${control}/lintian-overrides RENAME ${arg_NAME}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${arg_COMPONENT})
  if(arg_SECTION)
    _qeva_debian_setting(PACKAGE_SECTION ${arg_SECTION})
  endif()
  if(arg_ARCHITECTURE)
    _qeva_debian_setting(PACKAGE_ARCHITECTURE ${arg_ARCHITECTURE})
  endif()
  if(arg_DEPENDS)
    list(JOIN arg_DEPENDS ", " depends)
    _qeva_debian_setting(PACKAGE_DEPENDS "${depends}")
  endif()

  set(control_extra)
  foreach(file IN LISTS arg_CONTROL_EXTRA)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND control_extra ${file})
  endforeach()
  if(arg_CONFFILES)
    list(JOIN arg_CONFFILES "\n" conffiles)
    set(conffiles_file ${control}/conffiles)
    file(WRITE ${conffiles_file} "${conffiles}\n")
    list(APPEND control_extra ${conffiles_file})
  endif()
  if(arg_SHARED_LIBRARY)
    _qeva_debian_library(${arg_NAME} "${arg_SHARED_LIBRARY}" "${arg_EXPORTS}" ${control})
    list(APPEND control_extra ${control}/shlibs ${control}/triggers)
    if(arg_EXPORTS)
      list(APPEND control_extra ${control}/symbols)
    endif()
    # Scripts of its own, so that CPack adds none that call ldconfig (the trigger does).
    foreach(script IN ITEMS postinst postrm)
      file(COPY_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/library-script ${control}/${script})
      list(APPEND control_extra ${control}/${script})
    endforeach()
  endif()
  if(control_extra)
    _qeva_debian_setting(PACKAGE_CONTROL_EXTRA "${control_extra}")
    _qeva_debian_setting(PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
endfunction()

# The changelog every package carries, compressed as Debian keeps it; its newest entry must be
# of the version built.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog _qeva_changelog_top LIMIT_COUNT 1)
if(NOT _qeva_changelog_top MATCHES "^qevaapi \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is not of version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

# Sets the declared packages' CPack variables in the caller's scope; call before include(CPack).
macro(qeva_debian_apply)
  get_property(CPACK_COMPONENTS_ALL GLOBAL PROPERTY QEVA_DEBIAN_COMPONENTS)
  get_property(_qeva_variables GLOBAL PROPERTY QEVA_DEBIAN_VARIABLES)
  foreach(_qeva_variable IN LISTS _qeva_variables)
    get_property(${_qeva_variable} GLOBAL PROPERTY ${_qeva_variable})
  endforeach()
  if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps of the target architecture: it maps the programs' libraries to the
    # target's multiarch packages (libc6:armhf and the -dev:armhf libraries' runtime packages
    # must be installed). cpack runs this file first, so a plain `cpack` is enough.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QEVA_DEBIAN_ARCHITECTURE})
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-target-architecture.cmake)
    file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
         "set(ENV{DEB_HOST_ARCH} ${QEVA_DEBIAN_ARCHITECTURE})\n"
         "set(ENV{DEB_HOST_MULTIARCH} ${CMAKE_LIBRARY_ARCHITECTURE})\n")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endmacro()
