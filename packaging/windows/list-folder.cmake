# Writes OUTPUT: one NSIS line that deletes each file of FOLDER (a folder of
# the zip: licenses, docs) from that folder of an install in
# ${PROGRAM_FOLDER} (the folder of setoutputs.nsi's REMOVE_PROGRAM_FILES), so
# that an uninstall or a move removes exactly what the setup program put
# there.
#
# Usage: cmake -DFOLDER=<the zip's folder> -DOUTPUT=<file.nsh> -P list-folder.cmake
get_filename_component(folder_name "${FOLDER}" NAME)
file(GLOB names RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT names)
set(text "")
foreach(name IN LISTS names)
    string(APPEND text "Delete \"\${PROGRAM_FOLDER}\\${folder_name}\\${name}\"\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
