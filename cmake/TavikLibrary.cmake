# tavik_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...]
#               [DESCRIPTION text] [PC_REQUIRES text] [PC_PRIVATE text])
#
# Makes the library tavik_<name>, alias tavik::<name>, from the calling
# folder: its headers in include/ (installed), its headers for the other
# libraries of the project in internal/ (never installed), its sources in
# src/. Symbols are hidden unless its export header (tavik/<name>/export.h,
# TAVIK_<NAME>_EXPORT) marks them, on every platform alike. With
# TAVIK_COMMON_INSTALL it is installed into the one package, with a
# pkg-config file tavik_<name>.pc.
function(tavik_library name)
  cmake_parse_arguments(arg "" "DESCRIPTION;PC_REQUIRES;PC_PRIVATE"
                        "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(target tavik_${name})
  string(TOUPPER ${name} upper)
  add_library(${target} ${arg_SOURCES})
  add_library(tavik::${name} ALIAS ${target})
  set_target_properties(
    ${target}
    PROPERTIES EXPORT_NAME ${name}
               CXX_VISIBILITY_PRESET hidden
               VISIBILITY_INLINES_HIDDEN ON
               VERSION ${PROJECT_VERSION}
               SOVERSION ${PROJECT_VERSION_MAJOR})
  if(UNIX AND NOT APPLE)
    # Installed shared libraries find each other beside themselves.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/include)
  generate_export_header(${target} BASE_NAME TAVIK_${upper} EXPORT_FILE_NAME
                         ${generated}/tavik/${name}/export.h)
  if(NOT BUILD_SHARED_LIBS)
    target_compile_definitions(${target} PUBLIC TAVIK_${upper}_STATIC_DEFINE)
  endif()
  target_include_directories(
    ${target}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
           $<BUILD_INTERFACE:${generated}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    target_include_directories(
      ${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/internal>)
  endif()
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE}
                                                               $<BUILD_INTERFACE:tavik_common_warnings>)

  if(NOT TAVIK_COMMON_INSTALL)
    return()
  endif()
  install(
    TARGETS ${target}
    EXPORT tavikTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY include/ ${generated}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  set(pc_name ${target})
  set(pc_description "${arg_DESCRIPTION}")
  set(pc_requires "")
  if(arg_PC_REQUIRES)
    set(pc_requires "Requires: ${arg_PC_REQUIRES}")
  endif()
  set(pc_cflags "")
  set(pc_libs_private "")
  if(NOT BUILD_SHARED_LIBS)
    set(pc_cflags " -DTAVIK_${upper}_STATIC_DEFINE")
    # A static library's users link what it needs themselves: pkg-config
    # --libs gives it without --static.
    if(arg_PC_PRIVATE)
      if(pc_requires)
        string(APPEND pc_requires ", ${arg_PC_PRIVATE}")
      else()
        set(pc_requires "Requires: ${arg_PC_PRIVATE}")
      endif()
    endif()
  endif()
  tavik_install_pkgconfig()
endfunction()
