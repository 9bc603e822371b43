# Runs the fuzz workflow where clang can build it, else reports a skip.
find_program(CLANGXX clang++)
if(NOT CLANGXX)
  message("skipped: no clang++ on this machine for the libFuzzer targets")
  cmake_language(EXIT 77)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --workflow --preset fuzz
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzz workflow failed: ${result}")
endif()
