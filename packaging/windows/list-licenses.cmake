# Writes OUTPUT: for the uninstaller, one NSIS line that deletes each file of
# the licenses folder FOLDER from the installed licenses folder, so that it
# removes exactly what the setup program put there.
#
# Usage: cmake -DFOLDER=<the zip's licenses folder> -DOUTPUT=<file.nsh> -P list-licenses.cmake
file(GLOB names RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT names)
set(text "")
foreach(name IN LISTS names)
    string(APPEND text "Delete \"$INSTDIR\\licenses\\${name}\"\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
