# cmake -DEXECUTABLE=setoutputs.exe -DOBJDUMP=x86_64-w64-mingw32-objdump -P check_windows_executable.cmake
cmake_minimum_required(VERSION 3.25)
# Fails unless the executable imports only system DLLs and embeds the
# asInvoker manifest.
set(SYSTEM_DLLS KERNEL32.DLL ADVAPI32.DLL USER32.DLL WS2_32.DLL MSWSOCK.DLL SETUPAPI.DLL HID.DLL CFGMGR32.DLL MSVCRT.DLL UCRTBASE.DLL)

execute_process(COMMAND ${OBJDUMP} -p ${EXECUTABLE} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${EXECUTABLE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports)
    message(FATAL_ERROR "no imports found in ${EXECUTABLE}")
endif()
foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    string(STRIP "${dll}" dll)
    string(TOUPPER "${dll}" dll_upper)
    if(NOT dll_upper IN_LIST SYSTEM_DLLS AND NOT dll_upper MATCHES "^API-MS-WIN-CRT-")
        message(FATAL_ERROR "${EXECUTABLE} imports ${dll}, which not every Windows has")
    endif()
    message(STATUS "imports ${dll}")
endforeach()

file(STRINGS ${EXECUTABLE} execution_levels REGEX "requestedExecutionLevel")
if(NOT execution_levels MATCHES "level=\"asInvoker\"" OR NOT execution_levels MATCHES "uiAccess=\"false\"")
    message(FATAL_ERROR "no asInvoker manifest embedded in ${EXECUTABLE}: '${execution_levels}'")
endif()
message(STATUS "manifest: ${execution_levels}")
