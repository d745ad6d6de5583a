# What the Windows build takes instead of the build machine's packages: GoogleTest built for the
# target from Debian's sources, the header-only JSON library seen through a folder of its own
# (adding /usr/include would put Linux's C headers before mingw-w64's), and the build-time tools
# from a build for the build machine (scripts/build-windows makes it).
set(BRIMTALA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (googletest package)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${BRIMTALA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(brimtala_third_party ${CMAKE_BINARY_DIR}/third_party)
file(MAKE_DIRECTORY ${brimtala_third_party})
file(CREATE_LINK /usr/include/nlohmann ${brimtala_third_party}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${brimtala_third_party})

set(BRIMTALA_HOST_TOOLS "" CACHE PATH "folder holding the build machine's brimtala_embed")
if(NOT EXISTS ${BRIMTALA_HOST_TOOLS}/brimtala_embed)
  message(FATAL_ERROR "BRIMTALA_HOST_TOOLS must name a folder with brimtala_embed built for this "
                      "machine (scripts/build-windows builds it)")
endif()
add_executable(brimtala_embed IMPORTED)
set_target_properties(brimtala_embed PROPERTIES IMPORTED_LOCATION ${BRIMTALA_HOST_TOOLS}/brimtala_embed)
