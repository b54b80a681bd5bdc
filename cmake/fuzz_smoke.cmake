# One fuzz smoke test: runs a libFuzzer target for a bounded time with its
# output in a log, then writes one line with the result, both to its output
# and to SUMMARY (tools/test prints those lines after the run). On a failure
# the end of the log (the report of the crash, leak or timeout) follows.
#
#   cmake -DNAME=json -DTARGET=<fuzz executable> -DSECONDS=60 -DWORK=<corpus dir>
#         -DSEEDS=<seed corpus> -DLOG=<log> -DSUMMARY=<file> -P fuzz_smoke.cmake
file(REMOVE "${SUMMARY}")
execute_process(
  COMMAND "${TARGET}" -max_total_time=${SECONDS} -max_len=65536 -timeout=10
          -rss_limit_mb=2048 -print_final_stats=1 "${WORK}" "${SEEDS}"
  RESULT_VARIABLE rc OUTPUT_FILE "${LOG}" ERROR_FILE "${LOG}")

# Only the closing figures: libFuzzer's final statistics and its DONE line.
file(STRINGS "${LOG}" lines REGEX "^stat::|DONE +cov:")
set(runs "?")
set(rate "?")
set(coverage "?")
set(corpus "?")
set(rss "?")
foreach(line IN LISTS lines)
  if(line MATCHES "^stat::number_of_executed_units: ([0-9]+)")
    set(runs "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^stat::average_exec_per_sec: +([0-9]+)")
    set(rate "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^stat::peak_rss_mb: +([0-9]+)")
    set(rss "${CMAKE_MATCH_1}")
  elseif(line MATCHES "DONE +cov: ([0-9]+) .*corp: ([0-9]+)/")
    set(coverage "${CMAKE_MATCH_1}")
    set(corpus "${CMAKE_MATCH_2}")
  endif()
endforeach()
set(figures "${runs} runs (${rate}/s), ${coverage} edges covered, corpus of ${corpus} inputs, peak ${rss} MB")

if(rc EQUAL 0)
  set(result "fuzz ${NAME}: no failure in ${SECONDS} s: ${figures}")
  file(WRITE "${SUMMARY}" "${result}\n")
  message("${result}")
else()
  set(result "fuzz ${NAME}: FAILED (exit status ${rc}); the report is in ${LOG}")
  file(WRITE "${SUMMARY}" "${result}\n")
  file(READ "${LOG}" tail)
  string(LENGTH "${tail}" length)
  if(length GREATER 8000)
    math(EXPR first "${length} - 8000")
    string(SUBSTRING "${tail}" ${first} -1 tail)
  endif()
  message("...\n${tail}\n")
  message(FATAL_ERROR "${result}")
endif()
