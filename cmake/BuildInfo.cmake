# The build-info header (generated/build_info_values.h): the project version,
# the commit the sources were built from (when they are a git checkout) and
# the build date. It is rewritten at every build but only changes on disk
# when one of its values does, so an unchanged tree recompiles nothing.
# The date honours SOURCE_DATE_EPOCH (string(TIMESTAMP) reads it), so that a
# package build can be repeated byte for byte; without it, the day of the
# build in UTC.
find_package(Git QUIET)
set(ZF_BUILD_INFO_HEADER "${PROJECT_BINARY_DIR}/generated/build_info_values.h")
add_custom_target(zf_build_info
  COMMAND ${CMAKE_COMMAND}
    "-DOUT=${ZF_BUILD_INFO_HEADER}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DGIT=${GIT_EXECUTABLE}"
    "-DVERSION=${PROJECT_VERSION}"
    -P "${PROJECT_SOURCE_DIR}/cmake/BuildInfoWrite.cmake"
  BYPRODUCTS "${ZF_BUILD_INFO_HEADER}"
  COMMENT "Build information"
  VERBATIM)
