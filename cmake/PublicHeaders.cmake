# A layer's public include folder: a folder in the build tree holding a symbolic link to each public
# header of the layer, and nothing else. Linking to the layer gives callers this folder only, so a
# private header (one under a detail/ or Posix/ folder, or named *_p.h) cannot be reached from above,
# while the layer and its own tests keep their source folder as a private include path.
#
# softphone_public_headers(<target> <source root> <glob> [RECURSE])
#   <glob> is relative to <source root> (a list of globs for a layer with several top folders); with
#   RECURSE subfolders are kept in the public folder.
function(softphone_public_headers target root pattern)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_public")
  set(globs)
  foreach(glob IN LISTS pattern)
    list(APPEND globs "${root}/${glob}")
  endforeach()
  if(ARGN STREQUAL "RECURSE")
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${root}" ${globs})
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE "${root}" ${globs})
  endif()
  # Made again at every configure, so that a removed or renamed header leaves no stale link.
  file(REMOVE_RECURSE "${out}")
  file(MAKE_DIRECTORY "${out}")
  foreach(header IN LISTS headers)
    if(header MATCHES "(^|/)(detail|Posix)/" OR header MATCHES "_p\\.h$")
      continue()
    endif()
    get_filename_component(folder "${out}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${root}/${header}" "${out}/${header}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC "${out}")
  target_include_directories(${target} PRIVATE "${root}")
endfunction()
