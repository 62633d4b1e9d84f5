# Run at build time (cmake -P): writes the source of the program's build
# description, the fields that configuring wrote to FIELDS and the source
# revision as it is now, into OUTPUT, touching OUTPUT only when they change.
#   -DFIELDS=<file of key=value lines> -DSOURCE_DIR=<source> -DOUTPUT=<.cpp>
set(revision unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    RESULT_VARIABLE not_a_checkout OUTPUT_VARIABLE toplevel OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only a checkout of this source itself, not one that merely contains it.
  if(NOT not_a_checkout AND EXISTS ${toplevel}/CMakeLists.txt AND EXISTS ${toplevel}/src/benchmark)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty
      RESULT_VARIABLE failed OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND described)
      set(revision ${described})
    endif()
  endif()
endif()
file(READ ${FIELDS} fields)
string(APPEND fields "revision=${revision}\n")
# As a C string: backslashes and quotes escaped, each line ending in \n.
string(REPLACE "\\" "\\\\" text "${fields}")
string(REPLACE "\"" "\\\"" text "${text}")
string(REPLACE "\n" "\\n\"\n    \"" text "${text}")
set(source "// Generated at build time: how this program was built, for tools that
// read it from the program without running it.
[[gnu::used, gnu::section(\".matbench.build\")]] const char MATBENCH_BUILD[] =
    \"${text}\";
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${source}")
  file(WRITE ${OUTPUT} "${source}")
endif()
