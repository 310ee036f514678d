# Copies the Python package (SOURCE) into the build tree beside the module
# (TARGET), folders included, and removes the package files the source no
# longer has, so that a module that moved cannot be imported from where it was.
file(GLOB_RECURSE wanted RELATIVE ${SOURCE} ${SOURCE}/*.py ${SOURCE}/*.pyi ${SOURCE}/py.typed)
file(GLOB_RECURSE present RELATIVE ${TARGET} ${TARGET}/*.py ${TARGET}/*.pyi ${TARGET}/py.typed)
foreach(name IN LISTS present)
  if(NOT name IN_LIST wanted)
    file(REMOVE ${TARGET}/${name})
  endif()
endforeach()
foreach(name IN LISTS wanted)
  get_filename_component(folder ${TARGET}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(COPY_FILE ${SOURCE}/${name} ${TARGET}/${name} ONLY_IF_DIFFERENT)
endforeach()
