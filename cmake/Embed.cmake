# zf_embed_package(<target> <package-file>): puts the package into the
# executable as RCDATA 101 (Windows, with the administrator manifest) or as a
# linked-in blob (elsewhere). An empty file name embeds nothing (the
# Windows executable still carries the manifest).
function(zf_embed_package target package)
  # The demo package is made by the demo_package target of this build.
  if(package STREQUAL ZF_DEMO_PACKAGE AND ZENTRAFW_HOST_TOOLS)
    add_dependencies(${target} demo_package)
  endif()
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed")
  file(MAKE_DIRECTORY "${gen}")
  if(WIN32)
    set(rc "${gen}/resources.rc")
    set(content "#include <winuser.h>\n1 RT_MANIFEST \"${PROJECT_SOURCE_DIR}/app/zentrafw.manifest\"\n")
    if(package)
      string(APPEND content "101 RCDATA \"${package}\"\n")
    endif()
    file(WRITE "${rc}.in" "${content}")
    configure_file("${rc}.in" "${rc}" COPYONLY)
    target_sources(${target} PRIVATE "${rc}")
    if(package)
      set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${package}")
    endif()
  elseif(package)
    set(asm "${gen}/embedded_package.S")
    file(WRITE "${asm}.in"
      "    .section .rodata\n"
      "    .balign 16\n"
      "    .global zf_embedded_package_begin\n"
      "    .global zf_embedded_package_end\n"
      "zf_embedded_package_begin:\n"
      "    .incbin \"${package}\"\n"
      "zf_embedded_package_end:\n"
      "    .section .note.GNU-stack,\"\",@progbits\n")
    configure_file("${asm}.in" "${asm}" COPYONLY)
    set_source_files_properties("${asm}" PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${package}")
    target_sources(${target} PRIVATE "${asm}")
  endif()
endfunction()
