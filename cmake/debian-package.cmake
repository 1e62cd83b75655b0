# Each program's own CMakeLists.txt declares the Debian package its install component becomes:
#
#   qeva_debian_package(COMPONENT component NAME package
#                       DESCRIPTION "summary\n longer text, wrapped by CPack"
#                       [SECTION section] [DEPENDS "libqevaapi1 (= ${PROJECT_VERSION})" ...]
#                       [ARCHITECTURE all] [CONFFILES /etc/x/x.conf ...]
#                       [CONTROL_EXTRA maintainer scripts ...])
#
# DEPENDS are joined with ", "; the shared libraries the package's programs need are added by
# dpkg-shlibdeps (natively) or from the cross toolchain's library data (cross builds), except
# for ARCHITECTURE all. CONFFILES are absolute paths as installed on the target (e.g.
# /etc/qevad/qevad.toml); CONTROL_EXTRA are files (postinst, prerm, ...) copied into the package's
# control archive. install.cmake turns the declarations into CPack settings (qeva_debian_apply).
macro(_qeva_debian_setting variable value)
  set_property(GLOBAL APPEND PROPERTY QEVA_DEBIAN_VARIABLES ${prefix}_${variable})
  set_property(GLOBAL PROPERTY ${prefix}_${variable} "${value}")
endmacro()

function(qeva_debian_package)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPONENT;NAME;DESCRIPTION;SECTION;ARCHITECTURE"
                        "DEPENDS;CONFFILES;CONTROL_EXTRA")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_COMPONENT OR NOT arg_NAME OR NOT arg_DESCRIPTION)
    message(FATAL_ERROR "qeva_debian_package(COMPONENT c NAME n DESCRIPTION d ...): "
                        "missing or unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  string(TOUPPER ${arg_COMPONENT} component)
  set(prefix CPACK_DEBIAN_${component})
  set_property(GLOBAL APPEND PROPERTY QEVA_DEBIAN_COMPONENTS ${arg_COMPONENT})

  _qeva_debian_setting(PACKAGE_NAME ${arg_NAME})
  _qeva_debian_setting(DESCRIPTION "${arg_DESCRIPTION}")
  if(arg_SECTION)
    _qeva_debian_setting(PACKAGE_SECTION ${arg_SECTION})
  endif()
  if(arg_ARCHITECTURE)
    _qeva_debian_setting(PACKAGE_ARCHITECTURE ${arg_ARCHITECTURE})
  endif()
  if(NOT arg_ARCHITECTURE STREQUAL "all")
    set_property(GLOBAL APPEND PROPERTY QEVA_DEBIAN_BINARY_COMPONENTS ${component})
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
    set(conffiles_file ${PROJECT_BINARY_DIR}/debian/${arg_COMPONENT}/conffiles)
    file(WRITE ${conffiles_file} "${conffiles}\n")
    list(APPEND control_extra ${conffiles_file})
  endif()
  if(control_extra)
    _qeva_debian_setting(PACKAGE_CONTROL_EXTRA "${control_extra}")
    _qeva_debian_setting(PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
endfunction()

# Sets the declared packages' CPack variables in the caller's scope; call before include(CPack).
macro(qeva_debian_apply)
  get_property(CPACK_COMPONENTS_ALL GLOBAL PROPERTY QEVA_DEBIAN_COMPONENTS)
  get_property(_qeva_variables GLOBAL PROPERTY QEVA_DEBIAN_VARIABLES)
  foreach(_qeva_variable IN LISTS _qeva_variables)
    get_property(${_qeva_variable} GLOBAL PROPERTY ${_qeva_variable})
  endforeach()
  if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps cannot map the cross libraries to the target's packages (they belong to
    # *-cross packages here), so each architecture-specific package names the C and C++
    # runtimes itself, as the cross libraries' shlibs data has them.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QEVA_DEBIAN_ARCHITECTURE})
    set(_qeva_runtime)
    foreach(_qeva_library IN ITEMS libc6:libc libgcc-s1:libgcc_s libstdc++6:libstdc\\+\\+)
      string(REPLACE ":" ";" _qeva_library ${_qeva_library})
      list(GET _qeva_library 0 _qeva_package)
      list(GET _qeva_library 1 _qeva_soname)
      file(STRINGS /var/lib/dpkg/info/${_qeva_package}-${QEVA_DEBIAN_ARCHITECTURE}-cross.shlibs
           _qeva_line REGEX "^${_qeva_soname} ")
      if(NOT _qeva_line)
        message(FATAL_ERROR "no shlibs data of ${_qeva_package}-${QEVA_DEBIAN_ARCHITECTURE}-cross")
      endif()
      string(REGEX MATCH "^[^ ]+ [^ ]+ (.+)$" _qeva_line "${_qeva_line}")
      string(REPLACE ":${QEVA_DEBIAN_ARCHITECTURE}" "" _qeva_line "${CMAKE_MATCH_1}")
      list(APPEND _qeva_runtime "${_qeva_line}")
    endforeach()
    list(JOIN _qeva_runtime ", " _qeva_runtime)
    get_property(_qeva_binary_components GLOBAL PROPERTY QEVA_DEBIAN_BINARY_COMPONENTS)
    foreach(_qeva_component IN LISTS _qeva_binary_components)
      set(_qeva_variable CPACK_DEBIAN_${_qeva_component}_PACKAGE_DEPENDS)
      if(${_qeva_variable})
        string(APPEND ${_qeva_variable} ", ")
      endif()
      string(APPEND ${_qeva_variable} "${_qeva_runtime}")
    endforeach()
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endmacro()
