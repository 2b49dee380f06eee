# Makes the manual page roundcorners(1) from the program's own --help and the
# sections in host/command/roundcorners.h2m, so that the page lists whatever options
# the program has. Run with cmake -P after each link of roundcorners:
#   -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DINCLUDE=... -DOUTPUT=.../roundcorners.1
# Writes OUTPUT and OUTPUT.gz (the installed one).

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1
          "--include=${INCLUDE}" "--output=${OUTPUT}.new" "${PROGRAM}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man could not make ${OUTPUT} from ${PROGRAM} --help")
endif()

# --help gives its options in titled groups ("Where the results go:", ...),
# which help2man leaves as subsections of DESCRIPTION: the groups start the
# OPTIONS section instead.
file(READ "${OUTPUT}.new" page)
string(FIND "${page}" "\n.SS " first_group)
if(first_group EQUAL -1)
  message(FATAL_ERROR "no option groups in ${PROGRAM} --help")
endif()
string(SUBSTRING "${page}" 0 ${first_group} head)
string(SUBSTRING "${page}" ${first_group} -1 tail)
file(WRITE "${OUTPUT}" "${head}\n.SH OPTIONS${tail}")
file(REMOVE "${OUTPUT}.new")

execute_process(COMMAND "${GZIP}" -9 -n -k -f "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${OUTPUT}")
endif()
