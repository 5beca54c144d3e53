# vash_add_plugin(<target> CLASS <pd class name> EXPORTS <symbol>... SOURCES <file>...
#                 [LIBS <lib>...] [SHIPS_SAMPLERATE])
#
# Builds <class><VASH_PLUGIN_SUFFIX> into VASH_PLUGIN_DIR. Everything is compiled with hidden
# visibility and a version script keeps exactly the named symbols and the socket library's
# fourteen functions global, so two plug-ins loaded with RTLD_GLOBAL never bind to each
# other's copies of the shared code. The same list is a module-definition file's EXPORTS on
# Windows (where the plug-in links Pd's import library) and an exported-symbols list on macOS
# (where Pd's functions are looked up when the plug-in loads).
#
# SHIPS_SAMPLERATE: the plug-in links libsamplerate and carries it (vash_ship_samplerate).

# The file extension of a plug-in, one Pd looks for on the platform. The tests and scripts
# that name plug-in files take it from here (a compile definition, the cache).
if(APPLE)
  set(vash_default_suffix ".pd_darwin")
elseif(WIN32)
  set(vash_default_suffix ".dll")
else()
  set(vash_default_suffix ".pd_linux")
endif()
set(VASH_PLUGIN_SUFFIX "${vash_default_suffix}" CACHE STRING
    "File extension of the plug-ins (.pd_linux on Linux, .pd_darwin on macOS, .dll on Windows)")
set(VASH_SOCKLIB_EXPORTS
  atoport atoaddr makeConnection ClientSocket ServerSocket getConnection sockWrite sockPuts
  iread sockRead XXsockRead sockGets getPeerInfo getHostByName)

# libsamplerate, for the resampling receiver. Windows links it statically (cmake/VashWindows.cmake
# finds it); there is nothing to carry.
if(WIN32)
  function(vash_ship_samplerate target)
    target_include_directories(${target} PRIVATE ${VASH_SAMPLERATE_INCLUDE_DIR})
    target_link_libraries(${target} PRIVATE ${VASH_SAMPLERATE_LIBRARY})
  endfunction()
# macOS: the library the system has (e.g. Homebrew's), linked as found; not carried.
elseif(APPLE)
  find_path(VASH_SAMPLERATE_INCLUDE_DIR samplerate.h REQUIRED)
  find_library(VASH_SAMPLERATE_LIBRARY samplerate REQUIRED)
  function(vash_ship_samplerate target)
    target_include_directories(${target} PRIVATE ${VASH_SAMPLERATE_INCLUDE_DIR})
    target_link_libraries(${target} PRIVATE ${VASH_SAMPLERATE_LIBRARY})
  endfunction()
else()
# Linux: Debian ships libsamplerate only as a shared library, so the
# folder of the plug-ins carries a copy, under its soname, and the plug-ins that link it find
# it there through an $ORIGIN run path, as Pd libraries ship their dependencies: the folder
# loads on a machine that does not have it.
set(VASH_SAMPLERATE_SONAME libsamplerate.so.0)
find_path(VASH_SAMPLERATE_INCLUDE_DIR samplerate.h REQUIRED)
find_library(VASH_SAMPLERATE_LIBRARY samplerate REQUIRED)
find_library(VASH_SAMPLERATE_RUNTIME NAMES ${VASH_SAMPLERATE_SONAME} REQUIRED)
# The real file behind the soname's link, which is what gets copied.
get_filename_component(VASH_SAMPLERATE_FILE "${VASH_SAMPLERATE_RUNTIME}" REALPATH)

# vash_ship_samplerate(<target>): links <target> (a plug-in) to libsamplerate, gives it the
# run path $ORIGIN, puts the library beside it in the build, and has the install carry the
# library into the vash folder.
function(vash_ship_samplerate target)
  target_include_directories(${target} PRIVATE ${VASH_SAMPLERATE_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE ${VASH_SAMPLERATE_LIBRARY})
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VASH_SAMPLERATE_FILE}
            $<TARGET_FILE_DIR:${target}>/${VASH_SAMPLERATE_SONAME}
    VERBATIM)
  get_property(installed GLOBAL PROPERTY VASH_SAMPLERATE_INSTALLED)
  if(NOT installed)
    set_property(GLOBAL PROPERTY VASH_SAMPLERATE_INSTALLED TRUE)
    install(FILES ${VASH_SAMPLERATE_FILE} DESTINATION ${VASH_INSTALL_DIR}
            RENAME ${VASH_SAMPLERATE_SONAME})
  endif()
endfunction()
endif()

function(vash_add_plugin target)
  cmake_parse_arguments(P "SHIPS_SAMPLERATE" "CLASS" "EXPORTS;SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE vash_socklib ${P_LIBS} Threads::Threads)
  target_include_directories(${target} PRIVATE ${PD_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE PD=1)
  set(syms ${P_EXPORTS} ${VASH_SOCKLIB_EXPORTS})
  if(WIN32)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    list(JOIN syms "\n    " lines)
    file(WRITE ${script} "EXPORTS\n    ${lines}\n")
    target_link_libraries(${target} PRIVATE vash_pd_import)
    target_link_options(${target} PRIVATE ${script})
  elseif(APPLE)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exported)
    list(JOIN syms "\n_" lines)
    file(WRITE ${script} "_${lines}\n")
    target_link_options(${target} PRIVATE "LINKER:-undefined,dynamic_lookup"
                        "LINKER:-exported_symbols_list,${script}")
  else()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
    list(JOIN syms ";\n    " lines)
    file(WRITE ${script} "{\n  global:\n    ${lines};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "${VASH_PLUGIN_SUFFIX}" OUTPUT_NAME "${P_CLASS}"
    LIBRARY_OUTPUT_DIRECTORY ${VASH_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${script})
  add_dependencies(vash_plugins ${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${VASH_INSTALL_DIR})
  if(P_SHIPS_SAMPLERATE)
    vash_ship_samplerate(${target})
  endif()
endfunction()
