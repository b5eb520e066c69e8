# Header-only dependencies come from Debian's packages. The Windows cross compiler must never see
# /usr/include (it would pick up glibc's headers), so both builds take these headers through a
# generated folder that holds symlinks to just them.
set(LC_SYSTEM_INCLUDE /usr/include)
set(LC_THIRDPARTY_DIR ${CMAKE_BINARY_DIR}/thirdparty/include)
set(lc_header_deps asio asio.hpp nlohmann fmt httplib.h stb)
file(MAKE_DIRECTORY ${LC_THIRDPARTY_DIR})
foreach(dep IN LISTS lc_header_deps)
  if(NOT EXISTS ${LC_SYSTEM_INCLUDE}/${dep})
    message(FATAL_ERROR "missing ${LC_SYSTEM_INCLUDE}/${dep}: run scripts/setup.sh")
  endif()
  file(CREATE_LINK ${LC_SYSTEM_INCLUDE}/${dep} ${LC_THIRDPARTY_DIR}/${dep} SYMBOLIC)
endforeach()

add_library(lc_thirdparty INTERFACE)
target_include_directories(lc_thirdparty SYSTEM INTERFACE ${LC_THIRDPARTY_DIR})

# GoogleTest is built from Debian's sources for either target.
set(LC_GTEST_SOURCE /usr/src/googletest)
