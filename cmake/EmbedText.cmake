# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<symbol> -DHEADER=<header> -P EmbedText.cmake
# Writes a C++ source that holds the file's text as `const char NAME[]`, in
# raw string pieces short enough for every compiler (MSVC takes 16 KiB in one).
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} text)
string(LENGTH "${text}" length)
set(pieces "")
set(offset 0)
while(offset LESS length)
    string(SUBSTRING "${text}" ${offset} 8000 piece)
    string(APPEND pieces "R\"embedded(${piece})embedded\"\n")
    math(EXPR offset "${offset} + 8000")
endwhile()
file(WRITE ${OUTPUT}.new "// Made by cmake/EmbedText.cmake from ${INPUT}\n#include \"${HEADER}\"\n\nextern const char ${NAME}[] =\n${pieces};\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
