# What "cmake --install" puts in place, and the Debian package that "cpack"
# makes of the same: the programs that were built, each with its manual page
# compressed as Debian keeps them, and the package's copyright and changelog.
include(GNUInstallDirs)

# Installing (cmake --install, and cpack, which the deb target below runs
# inside a build) takes what is built and builds nothing: a build of
# everything from inside a build of the tests would race with it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(INSTALLAPP_MAINTAINER
    "installapp maintainers <maintainers@installapp.example>"
    CACHE STRING "Maintainer named in the Debian package")

# gzip -9n: the most compressed, without a name or a time inside, so that
# the same page always gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(installapp_gzip source output)
  cmake_path(GET output FILENAME name)
  string(REGEX REPLACE "\\.gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${GZIP_PROGRAM} -9nf ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
endfunction()

set(doc_build_dir ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc_build_dir})
set(man_pages installapp installapp-pack)
if(BUILD_APPCTL)
  list(APPEND man_pages appctl)
endif()
set(compressed_docs)
foreach(page IN LISTS man_pages)
  installapp_gzip(${PROJECT_SOURCE_DIR}/doc/${page}.1
                  ${doc_build_dir}/${page}.1.gz)
  install(FILES ${doc_build_dir}/${page}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND compressed_docs ${doc_build_dir}/${page}.1.gz)
endforeach()

# The changelog's newest entry names the version this build makes.
set(changelog ${PROJECT_SOURCE_DIR}/cmake/deb/changelog)
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^installapp \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog: the newest entry is not for "
    "version ${PROJECT_VERSION}: ${changelog_head}")
endif()
installapp_gzip(${changelog} ${doc_build_dir}/changelog.gz)
list(APPEND compressed_docs ${doc_build_dir}/changelog.gz)
add_custom_target(docs ALL DEPENDS ${compressed_docs})
install(FILES ${doc_build_dir}/changelog.gz
              ${PROJECT_SOURCE_DIR}/cmake/deb/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What lintian is told to accept, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME installapp)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME installapp)
set(CPACK_PACKAGE_VENDOR "installapp")
set(CPACK_PACKAGE_CONTACT ${INSTALLAPP_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "one-shot installer and updater for application packages")
set(CPACK_PACKAGE_DESCRIPTION
    "installapp installs or updates one application from a package directory\n\
whose tree mirrors the root file system: it stops the application, saves\n\
its configuration, installs every changed file through a temporary copy\n\
and a rename, records what it installed and publishes its progress.\n\
appctl lists, verifies and removes what installapp installed.\n\
installapp-pack checks a package for what a run would refuse, seals it\n\
with a manifest signed by Ed25519 and verifies a sealed package.\n\
All three programs are statically linked.")
# installapp_VERSION_ARCH.deb, in the build directory.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs are static: no shared library to depend on. bzip2 compresses
# the configuration a package's back list names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bzip2)
set(CPACK_STRIP_FILES ON)
execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# "cmake --build build --target deb" makes the package as "cpack" in the
# build directory does, when anything in it changed.
set(INSTALLAPP_DEB_PATH ${PROJECT_BINARY_DIR}/installapp_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
set(packaged_targets installapp installapp-pack)
if(BUILD_APPCTL)
  list(APPEND packaged_targets appctl)
endif()
add_custom_command(OUTPUT ${INSTALLAPP_DEB_PATH}
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB
          --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
          -B ${PROJECT_BINARY_DIR} >/dev/null
  DEPENDS ${packaged_targets} ${compressed_docs}
          ${PROJECT_SOURCE_DIR}/cmake/deb/copyright
          ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides
  COMMENT "Making the Debian package ${INSTALLAPP_DEB_PATH}")
add_custom_target(deb DEPENDS ${INSTALLAPP_DEB_PATH})
