# Fills in the winget and Scoop manifests of a release from its files, with
# their SHA-256 hashes and download addresses:
#
#   cmake -DVERSION=1.0.0 -DSETUP=<...-setup.exe> -DZIP=<...-windows-x64.zip> \
#         -DPROJECT_PAGE=https://github.com/OWNER/REPO -DOUTPUT=<folder> -P packaging/make-manifests.cmake
#
# OUTPUT gets winget/manifests/s/setoutputs/setoutputs/VERSION/ (the layout of
# winget-pkgs, to submit there) and scoop/setoutputs.json (for a bucket).
foreach(required IN ITEMS VERSION SETUP ZIP PROJECT_PAGE OUTPUT)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "make-manifests.cmake needs -D${required}=...")
    endif()
endforeach()
foreach(file IN ITEMS SETUP ZIP)
    if(NOT EXISTS "${${file}}")
        message(FATAL_ERROR "no such file: ${${file}}")
    endif()
endforeach()

file(SHA256 "${SETUP}" SETUP_SHA256)
string(TOUPPER "${SETUP_SHA256}" SETUP_SHA256)
file(SHA256 "${ZIP}" ZIP_SHA256)
cmake_path(GET SETUP FILENAME SETUP_NAME)
cmake_path(GET ZIP FILENAME ZIP_NAME)
string(REGEX REPLACE "/+$" "" PROJECT_PAGE "${PROJECT_PAGE}")
set(RELEASE_URL "${PROJECT_PAGE}/releases/download/v${VERSION}")
set(RELEASE_PAGE "${PROJECT_PAGE}/releases/tag/v${VERSION}")

set(winget "${OUTPUT}/winget/manifests/s/setoutputs/setoutputs/${VERSION}")
foreach(manifest IN ITEMS setoutputs.setoutputs setoutputs.setoutputs.installer setoutputs.setoutputs.locale.en-US)
    configure_file("${CMAKE_CURRENT_LIST_DIR}/winget/${manifest}.yaml.in" "${winget}/${manifest}.yaml" @ONLY)
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/scoop/setoutputs.json.in" "${OUTPUT}/scoop/setoutputs.json" @ONLY)
message(STATUS "manifests of ${VERSION} in ${OUTPUT}")
