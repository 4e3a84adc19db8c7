# The check of the updater's public key (VARDEL_UPDATE_PUBKEY) when the build is configured: a key
# the program cannot read would turn its updates off without a word. The check runs the program's
# own reading of the key (src/updater/minisign.cpp) on the value and fails the configure step,
# saying what form the value needs, when it does not parse. An empty value (no key: updates off,
# the development default) is not checked.
include_guard(GLOBAL)
set(vardel_pubkey_check_dir ${CMAKE_CURRENT_LIST_DIR})

function(vardel_check_update_pubkey value)
  if("${value}" STREQUAL "")
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VARDEL_PUBKEY_SODIUM REQUIRED libsodium)
  set(work ${CMAKE_BINARY_DIR}/update-pubkey-check)
  file(WRITE ${work}/pubkey.txt "${value}")
  # try_run keeps its results in the cache; every configure checks the value it has now.
  unset(vardel_pubkey_ran CACHE)
  unset(vardel_pubkey_built CACHE)
  try_run(vardel_pubkey_ran vardel_pubkey_built ${work}/build
          SOURCES ${vardel_pubkey_check_dir}/check_update_pubkey.cpp
                  ${vardel_pubkey_check_dir}/../src/updater/minisign.cpp
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${vardel_pubkey_check_dir}/../src"
          LINK_LIBRARIES ${VARDEL_PUBKEY_SODIUM_LINK_LIBRARIES}
          CXX_STANDARD 20
          COMPILE_OUTPUT_VARIABLE built_output
          RUN_OUTPUT_VARIABLE ran_output
          ARGS ${work}/pubkey.txt)
  if(NOT vardel_pubkey_built)
    message(FATAL_ERROR "The check of VARDEL_UPDATE_PUBKEY could not be built:\n${built_output}")
  endif()
  if(NOT vardel_pubkey_ran EQUAL 0)
    message(FATAL_ERROR
      "VARDEL_UPDATE_PUBKEY does not hold a minisign public key (${ran_output}). It must be the "
      "base64 of the whole minisign.pub file, both of its lines (\"untrusted comment: ...\" and the "
      "key line), not the key line alone: -DVARDEL_UPDATE_PUBKEY=$(base64 -w0 minisign.pub)")
  endif()
endfunction()
