# cJSON: Debian's libcjson-dev on the host; for the Windows builds, cJSON's
# source from Debian's source package, fetched by scripts/setup.sh into the
# ignored folder build/_deps/cjson and compiled here.
if(WIN32)
  set(ZENTRAFW_CJSON_SOURCE "${PROJECT_SOURCE_DIR}/build/_deps/cjson" CACHE PATH "cJSON source folder")
  if(NOT EXISTS "${ZENTRAFW_CJSON_SOURCE}/cJSON.c")
    message(FATAL_ERROR "cJSON source not found in ${ZENTRAFW_CJSON_SOURCE}: run scripts/setup.sh")
  endif()
  add_library(zf_cjson STATIC "${ZENTRAFW_CJSON_SOURCE}/cJSON.c")
  target_include_directories(zf_cjson PUBLIC "${ZENTRAFW_CJSON_SOURCE}")
  # Linked in statically: its functions stay inside the programs instead of
  # being exported from them.
  target_compile_definitions(zf_cjson PUBLIC CJSON_HIDE_SYMBOLS)
  set_target_properties(zf_cjson PROPERTIES C_STANDARD 99)
else()
  find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
  find_library(CJSON_LIBRARY cjson REQUIRED)
  add_library(zf_cjson INTERFACE)
  target_include_directories(zf_cjson INTERFACE "${CJSON_INCLUDE_DIR}/cjson")
  target_link_libraries(zf_cjson INTERFACE "${CJSON_LIBRARY}")
endif()
