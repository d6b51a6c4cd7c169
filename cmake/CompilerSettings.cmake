# Warnings everywhere, errors on request (CI asks).
if(MSVC)
    add_compile_options(/W4 /utf-8)
    # fopen, tmpfile and friends are standard C++; the _s variants are not.
    add_compile_definitions(_CRT_SECURE_NO_WARNINGS)
    if(SETOUTPUTS_WARNINGS_AS_ERRORS)
        add_compile_options(/WX)
    endif()
    # One self-contained executable: the C runtime linked in.
    set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
    add_compile_options(-Wall -Wextra -Wpedantic)
    if(SETOUTPUTS_WARNINGS_AS_ERRORS)
        add_compile_options(-Werror)
    endif()
endif()

if(MINGW)
    # No libstdc++, libgcc or libwinpthread DLL beside the executable.
    add_link_options(-static)
    enable_language(RC)
endif()

if(NOT WIN32 AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
    # The hardening Debian builds with: a stack protector, fortified C library
    # calls, and relocations made read-only at start.
    add_compile_options(-fstack-protector-strong)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
