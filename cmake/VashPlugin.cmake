# vash_add_plugin(<target> CLASS <pd class name> EXPORTS <symbol>... SOURCES <file>...
#                 [LIBS <lib>...])
#
# Builds <class>.pd_linux into VASH_PLUGIN_DIR. Everything is compiled with hidden
# visibility and a version script keeps exactly the named symbols and the socket library's
# fourteen functions global, so two plug-ins loaded with RTLD_GLOBAL never bind to each
# other's copies of the shared code.
set(VASH_SOCKLIB_EXPORTS
  atoport atoaddr makeConnection ClientSocket ServerSocket getConnection sockWrite sockPuts
  iread sockRead XXsockRead sockGets getPeerInfo getHostByName)

function(vash_add_plugin target)
  cmake_parse_arguments(P "" "CLASS" "EXPORTS;SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE vash_socklib ${P_LIBS} Threads::Threads)
  target_include_directories(${target} PRIVATE ${PD_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE PD=1)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  set(body "{\n  global:\n")
  foreach(sym ${P_EXPORTS} ${VASH_SOCKLIB_EXPORTS})
    string(APPEND body "    ${sym};\n")
  endforeach()
  string(APPEND body "  local: *;\n};\n")
  file(WRITE ${script} "${body}")
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".pd_linux" OUTPUT_NAME "${P_CLASS}"
    LIBRARY_OUTPUT_DIRECTORY ${VASH_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  add_dependencies(vash_plugins ${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${VASH_INSTALL_DIR})
endfunction()
