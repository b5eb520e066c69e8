# The Windows program's own icon, which Explorer and the taskbar show: the routing-on tray icon
# that `_icon` writes, drawn at build time and linked in as the program's only icon resource.
#
# The cross compiler's programs cannot run on the build machine (short of Wine), so a small host
# build of the same drawing code (cmake/host_icon) writes the ICO file; windres then compiles it
# into a resource object. Both the tool and the file are rebuilt whenever the drawing changes.
include(ExternalProject)

# lc_windows_icon(target): gives the executable target the logo as its icon.
function(lc_windows_icon target)
  # The host's compiler, named outright: nothing of the cross toolchain may reach the sub-build.
  find_program(LC_HOST_CXX NAMES g++ c++ REQUIRED)
  set(host_build ${CMAKE_CURRENT_BINARY_DIR}/host_icon)
  set(tool ${host_build}/lanecaster_icon)
  ExternalProject_Add(lc_host_icon
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/host_icon
    BINARY_DIR ${host_build}
    PREFIX ${CMAKE_CURRENT_BINARY_DIR}/host_icon_prefix
    # No toolchain file: the host's own compiler and headers.
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${LC_HOST_CXX} -DCMAKE_BUILD_TYPE=Release -DLC_SOURCE_DIR=${CMAKE_SOURCE_DIR}
               -DLC_WERROR=${LC_WERROR}
    # The sub-build is a no-op unless a source changed; only then is the tool relinked.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${tool}
    INSTALL_COMMAND "")

  set(ico ${CMAKE_CURRENT_BINARY_DIR}/lanecaster.ico)
  add_custom_command(OUTPUT ${ico}
    COMMAND ${tool} ${ico}
    DEPENDS lc_host_icon ${tool}
    COMMENT "Drawing the program icon")

  # Resource 1 is the first icon group, the one Explorer and the taskbar take for the program.
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/lanecaster_icon.rc)
  file(CONFIGURE OUTPUT ${rc} CONTENT "1 ICON \"@ico@\"\n" @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${ico})
  target_sources(${target} PRIVATE ${rc} ${ico})
endfunction()
