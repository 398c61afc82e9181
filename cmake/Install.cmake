# Install rules. Linux: zentrafw in sbin (it needs root), zentrafw-sim and
# zentrapkg in bin, the manual pages (compressed), the notices, the
# copyright and the changelog in share/doc/zentrafw. Windows (the zips): the
# three programs, the technician's guide and the notices in one folder.
#
# The installed zentrafw never carries the demo package: when this build
# embeds it, a second zentrafw is linked for installation with nothing
# embedded (a producer's package named with ZENTRAFW_EMBED_PACKAGE is
# embedded as given). zentrafw-sim keeps the demo package: it only ever
# drives simulated drives.
include(GNUInstallDirs)

# Who answers for the packages: placeholders until the owner names them.
set(ZENTRAFW_MAINTAINER "zentrafw maintainers <maintainers@zentrafw.invalid>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

set(zf_programs zentrafw zentrafw-sim zentrapkg)
foreach(target ${zf_programs})
  if(NOT TARGET ${target})
    return()
  endif()
endforeach()

zf_version_resource(zentrafw "zentrafw SSD firmware updater")
zf_version_resource(zentrafw-sim "zentrafw against simulated drives")
zf_version_resource(zentrapkg "zentrafw firmware package tool")

set(zf_installed_updater zentrafw)
if(ZF_EMBED_IS_DEMO AND NOT ZENTRAFW_SANITIZE AND NOT ZENTRAFW_FUZZ)
  add_executable(zentrafw-release "${PROJECT_SOURCE_DIR}/app/main.cpp")
  target_link_libraries(zentrafw-release PRIVATE zf_app zf_buildinfo)
  set_target_properties(zentrafw-release PROPERTIES OUTPUT_NAME zentrafw
                        RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/release")
  zf_embed_package(zentrafw-release "")
  zf_version_resource(zentrafw-release "zentrafw SSD firmware updater" zentrafw)
  set(zf_installed_updater zentrafw-release)
endif()

set(zf_doc_sources "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES" "${PROJECT_SOURCE_DIR}/CHANGELOG.md")

if(WIN32)
  install(TARGETS ${zf_installed_updater} zentrafw-sim zentrapkg RUNTIME DESTINATION .)
  # Texts for Notepad: CRLF line ends and a .txt name.
  set(zf_win_texts "")
  foreach(pair "packaging/windows/README-Windows.txt=README-Windows.txt"
               "THIRD-PARTY-NOTICES=THIRD-PARTY-NOTICES.txt" "CHANGELOG.md=CHANGELOG.txt")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 name)
    file(READ "${PROJECT_SOURCE_DIR}/${source}" text)
    string(REPLACE "@ZF_VERSION@" "${PROJECT_VERSION}" text "${text}")
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${PROJECT_BINARY_DIR}/windows-texts/${name}.tmp" "${text}")
    configure_file("${PROJECT_BINARY_DIR}/windows-texts/${name}.tmp" "${PROJECT_BINARY_DIR}/windows-texts/${name}"
                   COPYONLY)
    list(APPEND zf_win_texts "${PROJECT_BINARY_DIR}/windows-texts/${name}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.txt" ${zf_doc_sources})
  install(FILES ${zf_win_texts} DESTINATION .)
  return()
endif()

install(TARGETS ${zf_installed_updater} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS zentrafw-sim zentrapkg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped as Debian strips its own programs: the compilers' identification
# notes (.comment) go too.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program \"${CMAKE_INSTALL_SBINDIR}/zentrafw\" \"${CMAKE_INSTALL_BINDIR}/zentrapkg\"
                      \"${CMAKE_INSTALL_BINDIR}/zentrafw-sim\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\" RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"objcopy failed on \${program}\")
        endif()
      endforeach()
    endif()")
endif()

# Manual pages: the version filled in, compressed as Debian ships them
# (gzip -n: no name or time stamp inside, so the same page gives the same
# bytes).
find_program(ZF_GZIP gzip REQUIRED)
set(zf_man_outputs "")
foreach(page zentrafw.8 zentrapkg.1 zentrafw-sim.1)
  set(ZF_VERSION "${PROJECT_VERSION}")
  configure_file("${PROJECT_SOURCE_DIR}/doc/man/${page}.in" "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/man/${page}.gz"
    COMMAND "${ZF_GZIP}" -9nf -k "${PROJECT_BINARY_DIR}/man/${page}"
    DEPENDS "${PROJECT_BINARY_DIR}/man/${page}"
    VERBATIM)
  list(APPEND zf_man_outputs "${PROJECT_BINARY_DIR}/man/${page}.gz")
  string(REGEX REPLACE ".*\\." "" section "${page}")
  install(FILES "${PROJECT_BINARY_DIR}/man/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()

# The Debian changelog (one entry per release, pointing to CHANGELOG.md)
# and the copyright file, from packaging/debian. The date honours
# SOURCE_DATE_EPOCH.
string(TIMESTAMP ZF_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ZF_VERSION "${PROJECT_VERSION}")
set(ZF_MAINTAINER "${ZENTRAFW_MAINTAINER}")
set(ZF_COPYRIGHT "${ZENTRAFW_COPYRIGHT}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in" "${PROJECT_BINARY_DIR}/doc/changelog" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in" "${PROJECT_BINARY_DIR}/doc/copyright" @ONLY)
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/doc/changelog.gz"
  COMMAND "${ZF_GZIP}" -9nf -k "${PROJECT_BINARY_DIR}/doc/changelog"
  DEPENDS "${PROJECT_BINARY_DIR}/doc/changelog"
  VERBATIM)
add_custom_target(zf_release_docs ALL DEPENDS ${zf_man_outputs} "${PROJECT_BINARY_DIR}/doc/changelog.gz")

install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
              "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
