# Writes OUTPUT: one NSIS line that deletes each file of the licenses folder
# FOLDER from the licenses folder of an install in ${PROGRAM_FOLDER} (the
# folder of setoutputs.nsi's REMOVE_PROGRAM_FILES), so that an uninstall or a
# move removes exactly what the setup program put there.
#
# Usage: cmake -DFOLDER=<the zip's licenses folder> -DOUTPUT=<file.nsh> -P list-licenses.cmake
file(GLOB names RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT names)
set(text "")
foreach(name IN LISTS names)
    string(APPEND text "Delete \"\${PROGRAM_FOLDER}\\licenses\\${name}\"\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
