# Sets SETOUTPUTS_HIDAPI_TARGET to the hidapi backend of this platform:
# hidapi::winapi on Windows, hidapi::hidraw on Linux. hidapi's own CMake
# package comes first (point hidapi_ROOT or CMAKE_PREFIX_PATH at it); Debian
# ships only pkg-config files, so hidapi-hidraw through pkg-config follows.
find_package(hidapi 0.10 CONFIG QUIET)
if(hidapi_FOUND)
    if(WIN32 AND TARGET hidapi::winapi)
        set(SETOUTPUTS_HIDAPI_TARGET hidapi::winapi)
    elseif(NOT WIN32 AND TARGET hidapi::hidraw)
        set(SETOUTPUTS_HIDAPI_TARGET hidapi::hidraw)
    else()
        set(SETOUTPUTS_HIDAPI_TARGET hidapi::hidapi)
    endif()
    message(STATUS "hidapi ${hidapi_VERSION}: ${SETOUTPUTS_HIDAPI_TARGET} from ${hidapi_DIR}")
elseif(NOT WIN32)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(HIDAPI_HIDRAW REQUIRED IMPORTED_TARGET hidapi-hidraw)
    set(SETOUTPUTS_HIDAPI_TARGET PkgConfig::HIDAPI_HIDRAW)
    message(STATUS "hidapi ${HIDAPI_HIDRAW_VERSION}: hidapi-hidraw through pkg-config")
else()
    message(FATAL_ERROR "hidapi not found: set hidapi_ROOT to an installed hidapi (see README)")
endif()

# hidapi's header alone, for code that calls hid_* but leaves the choice of
# what gets linked to the executable (the tool links hidapi, the tests a
# stand-in).
add_library(setoutputs_hidapi_headers INTERFACE)
if(TARGET hidapi::include)
    target_link_libraries(setoutputs_hidapi_headers INTERFACE hidapi::include)
elseif(HIDAPI_HIDRAW_FOUND)
    target_include_directories(setoutputs_hidapi_headers INTERFACE ${HIDAPI_HIDRAW_INCLUDE_DIRS})
else()
    target_include_directories(setoutputs_hidapi_headers INTERFACE
        $<TARGET_PROPERTY:${SETOUTPUTS_HIDAPI_TARGET},INTERFACE_INCLUDE_DIRECTORIES>)
endif()
