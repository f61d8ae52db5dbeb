# Compresses a file the way Debian keeps documentation: gzip at maximum
# compression, with no name or time stamp in the header, so the same input
# gives the same bytes. FILTER, when given, is a program that the input passes
# through first; SOURCE_DATE_EPOCH, when given, is set for it. Run at build
# time as a script:
#   cmake -DINPUT=page.scd -DFILTER=/usr/bin/scdoc -DOUTPUT=page.1.gz -P gzip_file.cmake
find_program(GZIP gzip REQUIRED)
set(filter)
if(FILTER)
  set(filter COMMAND ${FILTER})
endif()
if(SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
endif()

# NOTE: written beside the output and renamed, so a failed run leaves no
# output that a later build would take as up to date.
execute_process(${filter} COMMAND ${GZIP} -9n
                INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.part RESULTS_VARIABLE results)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE ${OUTPUT}.part)
    message(FATAL_ERROR "${FILTER} | gzip of ${INPUT} failed: ${results}")
  endif()
endforeach()
file(RENAME ${OUTPUT}.part ${OUTPUT})
