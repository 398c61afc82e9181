# CPack: the Debian package on Linux (cpack -G DEB in the build tree), a zip
# per Windows build (cpack -G ZIP). The contents are the install rules of
# cmake/Install.cmake; scripts/release.sh makes and checks them.
set(CPACK_PACKAGE_NAME zentrafw)
set(CPACK_PACKAGE_VENDOR zentrafw)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update the firmware of SATA and NVMe solid-state drives")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
# The packages are made from what the build already has: no rebuild of
# every target (tests, benchmarks) when cpack runs the install rules.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(zf_width win64)
  else()
    set(zf_width win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME "zentrafw-${PROJECT_VERSION}-${zf_width}")
  # One folder of the same name inside the zip.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZENTRAFW_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends from the binaries' own libraries (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  # The synopsis line is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the
  # extended description under it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "zentrafw updates the firmware of a solid-state drive whose model matches
the model it was built for, through the kernel's pass-through interfaces
(SCSI and ATA pass-through, NVMe admin commands). It runs the update
procedure of the drive's controller family and reports every step.
.
The package also holds zentrapkg, which builds, lists, verifies and
extracts firmware packages, and zentrafw-sim, which runs zentrafw against
simulated drives to rehearse an update without touching a real drive.
.
zentrafw carries no firmware package: name one with --package.")
endif()

include(CPack)
