# Runs one libFuzzer target for a bounded time:
#   cmake -DFUZZER= -DSCRATCH= [-DSEEDS=] -DSECONDS= -DRSS_LIMIT_MB= -P run_fuzzer.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1 -rss_limit_mb=${RSS_LIMIT_MB}
          -timeout=30 ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
# Executions and the coverage reached (edges of the code under test), for the log.
string(REGEX MATCH "stat::number_of_executed_units: *[0-9]+" runs "${err}")
string(REGEX MATCHALL "cov: [0-9]+ ft: [0-9]+" cov "${err}")
list(POP_BACK cov last_cov)
message(STATUS "${runs} ${last_cov}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzzer failed (${rc}):\n${err}")
endif()
