# Empties FOLDER, making it if need be: cmake -DFOLDER=path -P fresh_folder.cmake
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
