# Settings shared by the installer's build (the top-level CMakeLists.txt) and
# the fuzz build (fuzz/CMakeLists.txt), each of which includes this file right
# after its project(): the language standard, the default build type, the
# warnings every target takes, and where the utility module's sources are.
include_guard(GLOBAL)

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH INSTALLAPP_SOURCE_ROOT)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wnull-dereference
  -Wformat=2 $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)

# apputil/: every source there, all but the digests, the package tree's
# reading and the seal needing nothing beyond the C and C++ libraries; those
# need Nettle (the seal its public-key half, hogweed). Sources include
# "apputil/apputil.h", from INSTALLAPP_SOURCE_ROOT.
file(GLOB APPUTIL_SOURCES CONFIGURE_DEPENDS
     ${INSTALLAPP_SOURCE_ROOT}/apputil/*.cpp)
set(APPUTIL_NETTLE_SOURCES ${INSTALLAPP_SOURCE_ROOT}/apputil/digest.cpp
    ${INSTALLAPP_SOURCE_ROOT}/apputil/package_tree.cpp
    ${INSTALLAPP_SOURCE_ROOT}/apputil/seal.cpp)
list(REMOVE_ITEM APPUTIL_SOURCES ${APPUTIL_NETTLE_SOURCES})
