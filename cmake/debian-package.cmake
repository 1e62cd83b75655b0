# Each program's own CMakeLists.txt declares the Debian package its install component becomes:
#
#   qeva_debian_package(COMPONENT component NAME package
#                       DESCRIPTION "summary\n longer text, wrapped by CPack"
#                       [SECTION section] [DEPENDS "libqevaapi1 (= ${PROJECT_VERSION})" ...]
#                       [ARCHITECTURE all] [CONFFILES /etc/x/x.conf ...]
#                       [CONTROL_EXTRA maintainer scripts ...])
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
