# zentrafw-sim's own command line and zentrafw-faultmatrix --list: the
# families a producer can rehearse, names refused when they are not exactly a
# family's, faults that never fired, the sense form with "0x", the rehearsal
# names.
#   cmake -DSIM=... -DMATRIX=... -DWORK=... -P sim_options_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/empty" "")

function(run expected_rc)
  execute_process(COMMAND ${ARGN} INPUT_FILE "${WORK}/empty" OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL expected_rc)
    message(FATAL_ERROR "${ARGN}: exit code ${rc}, not ${expected_rc}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect text haystack)
  string(FIND "${haystack}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no \"${text}\" in:\n${haystack}")
  endif()
endfunction()

run(0 "${SIM}" --help)
expect("  TK1202    model \"SIMULATED SSD\"  flash/firmware name \"SIMFLASH\"  running version \"ZS01\"" "${out}")
expect("  DL1079    model" "${out}")
expect("  ZO1102_F  model" "${out}")

# A family in the wrong case, or unknown, is a usage error.
foreach(family tk1202 TK9999)
  run(2 "${SIM}" --drive "model=QRN4T256B,family=${family}" -- -v --no-pause)
  expect("no simulated controller family \"${family}\"" "${err}")
endforeach()

# A fault that never fired: said in the summary; with --strict-faults the run fails.
run(0 "${SIM}" --summary --fail "nvme=0x99,win=5" -- --no-pause)
expect("zentrafw-sim: --fail nvme=0x99,win=5 never fired" "${err}")
run(3 "${SIM}" --strict-faults --fail "nvme=0x99,win=5" -- --no-pause)
# A fault that fired: the run ends as the program ends it (here a failure), not with 3.
run(1 "${SIM}" --strict-faults --fail "nvme=0x06,nth=1,after,win=1117" -- -v --no-pause)

# Sense bytes with or without their "0x".
foreach(sense 3/0x11/0 3/11/0 0x3/0x11/0x0)
  run(0 "${SIM}" --fail "sense=${sense},ata=0x99" --list)
endforeach()
run(2 "${SIM}" --fail "sense=3/0x11" --list)

run(0 "${MATRIX}" --list)
expect("tk1202-storage\n" "${out}")
run(2 "${MATRIX}" --only no-such-rehearsal)
