# Warnings everywhere, errors on request (CI asks).
if(MSVC)
    add_compile_options(/W4 /utf-8)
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
