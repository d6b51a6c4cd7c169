# cmake -DEXECUTABLE=<test> -DDIRECTORY=<dir> [-DEMULATOR=<wine>] -P run_in_directory.cmake
# Runs a copy of a test executable from another directory; fails if it does.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${DIRECTORY}")
file(MAKE_DIRECTORY "${DIRECTORY}")
file(COPY "${EXECUTABLE}" DESTINATION "${DIRECTORY}")
get_filename_component(name "${EXECUTABLE}" NAME)
execute_process(COMMAND ${EMULATOR} "${DIRECTORY}/${name}" RESULT_VARIABLE result)
file(REMOVE_RECURSE "${DIRECTORY}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${DIRECTORY}/${name} failed: ${result}")
endif()
