# Writes and installs <pc_name>.pc from cmake/tavik.pc.in. The caller sets
# pc_name, pc_description, pc_requires, pc_cflags, pc_libs_private and, for a
# header-only library, pc_libs (by default -L${libdir} -l<pc_name>).
#
# The .pc file finds its prefix from its own place, so the install can be
# moved or made with cmake --install --prefix.
function(tavik_install_pkgconfig)
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH pc_to_prefix /prefix/${pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  if(NOT DEFINED pc_libs)
    set(pc_libs "-L\${libdir} -l${pc_name}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavik.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc DESTINATION ${pc_dir})
endfunction()
