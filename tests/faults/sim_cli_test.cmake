# zentrafw-sim as a program, on a DL1079 rehearsal: --no-package with
# --program-dir takes the package lying in that directory, and --summary
# gives the length and SHA-256 of the running image and of the staged one
# (the image the drive runs after the next power cycle).
#   cmake -DSIM=... -DREHEARSAL=... -DWORK=... -P sim_cli_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/program")
execute_process(COMMAND "${REHEARSAL}" DL1079 "${WORK}/program" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_rehearsal failed")
endif()
file(RENAME "${WORK}/program/running.bin" "${WORK}/running.bin")
file(RENAME "${WORK}/program/image.bin" "${WORK}/image.bin")
file(WRITE "${WORK}/empty" "")
execute_process(
  COMMAND "${SIM}" --no-package --program-dir "${WORK}/program"
          --drive "model=QRN4T256B,family=DL1079,bus=ata,transports=ata,number=1,fw=DL79R100,image=${WORK}/running.bin"
          --summary -- 1 x.pkg
  INPUT_FILE "${WORK}/empty" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(SHA256 "${WORK}/running.bin" running)
file(SHA256 "${WORK}/image.bin" image)
file(SIZE "${WORK}/running.bin" runningSize)
file(SIZE "${WORK}/image.bin" imageSize)
set(expected
    "find .pkg file: ${WORK}/program//DL1079.pkg"
    "update fw to 1 success")
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no \"${line}\" in:\n${out}")
  endif()
endforeach()
set(summary
    "PHYSICALDRIVE1 running ${runningSize} bytes sha256 ${running}"
    "PHYSICALDRIVE1 staged ${imageSize} bytes sha256 ${image}")
foreach(line IN LISTS summary)
  string(FIND "${err}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no \"${line}\" in:\n${err}")
  endif()
endforeach()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit code ${rc}")
endif()
