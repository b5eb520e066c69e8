# The Windows programs' application manifest (lanecaster.manifest.in): run as invoked, Windows 10
# and 11 behaviour, per-monitor DPI awareness, long paths and the current common controls. It is
# linked in as resource 1 of type 24 (RT_MANIFEST), the one the loader reads for a program.

# lc_windows_manifest(target name): gives the executable target the manifest; name tells the
# programs apart in the manifest's identity.
function(lc_windows_manifest target name)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/lanecaster.manifest.in ${manifest} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
  file(CONFIGURE OUTPUT ${rc} CONTENT "1 24 \"@manifest@\"\n" @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${manifest})
  target_sources(${target} PRIVATE ${rc})
endfunction()
