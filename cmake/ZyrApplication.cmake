# One application executable: main.cpp of the calling folder on top of its app library, named
# <output_name>.exe, the file name the installation shares with the updater and the release
# manifests. Testing builds also make <target>_next, the same program saying it is
# ZYR_NEXT_RELEASE_VERSION, in next-release/ for the update demo's second release.
function(zyr_add_application target output_name app_library)
  set(versions "${PROJECT_VERSION}")
  set(targets ${target})
  if(ZYR_TESTING_HOOKS)
    list(APPEND versions "${ZYR_NEXT_RELEASE_VERSION}")
    list(APPEND targets ${target}_next)
  endif()
  foreach(name version IN ZIP_LISTS targets versions)
    add_executable(${name} main.cpp)
    target_link_libraries(${name}
      PRIVATE ${app_library} zyr_update_client zyr_platform_crypto zyr_app_icons zyr_warnings)
    target_compile_definitions(${name} PRIVATE ZYR_APPLICATION_VERSION="${version}")
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${output_name} SUFFIX ".exe")
  endforeach()
  if(ZYR_TESTING_HOOKS)
    set_target_properties(${target}_next PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/next-release")
  endif()
endfunction()
