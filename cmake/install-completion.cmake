# Bash completion for a program that answers `PROGRAM __complete WORD...` itself
# (common/completion.hpp):
#
#   qeva_bash_completion(PROGRAM qevactl COMPONENT qevactl)
#
# makes PROGRAM.bash in the current binary directory from common/completion.bash.in and installs
# it as bash-completion's file of that name, in the component's package.
function(qeva_bash_completion)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PROGRAM;COMPONENT" "")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_PROGRAM OR NOT arg_COMPONENT)
    message(FATAL_ERROR "qeva_bash_completion(PROGRAM program COMPONENT component)")
  endif()
  set(PROGRAM ${arg_PROGRAM})
  string(REPLACE "-" "_" FUNCTION ${arg_PROGRAM})
  configure_file(${PROJECT_SOURCE_DIR}/common/completion.bash.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${arg_PROGRAM}.bash @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${arg_PROGRAM}.bash RENAME ${arg_PROGRAM}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT ${arg_COMPONENT})
endfunction()
