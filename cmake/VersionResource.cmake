# zf_version_resource(<target> <description> [<program name>]): gives a Windows executable its
# version resource (VERSIONINFO, shown on the Details tab of the file's
# properties and read by support staff), with the project version.
# Elsewhere it does nothing.
set(ZENTRAFW_COPYRIGHT "Copyright (C) the zentrafw authors" CACHE STRING
    "Copyright holder line of the Windows version resources and the Debian package")

function(zf_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${target}_version")
  file(MAKE_DIRECTORY "${gen}")
  set(ZF_RC_NAME "${target}")
  if(ARGC GREATER 2)
    set(ZF_RC_NAME "${ARGV2}")
  endif()
  set(ZF_RC_DESCRIPTION "${description}")
  set(ZF_RC_COPYRIGHT "${ZENTRAFW_COPYRIGHT}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${gen}/version.rc" @ONLY)
  target_sources(${target} PRIVATE "${gen}/version.rc")
endfunction()
