# What a release server or the GitHub API hands the updater: the release document, the
# checksum manifest, version texts and the release archives; and the MCP client files
# the installer rewrites.
if(KELVO_BUILD_FUZZ)
  foreach(lib kelvo_install kelvo_term)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,${KELVO_FUZZ_SANITIZERS} -fno-sanitize-recover=all)
    target_link_options(${lib} INTERFACE -fsanitize=${KELVO_FUZZ_SANITIZERS})
  endforeach()
endif()
kelvo_fuzz(install_release_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_release_fuzz.cpp DEPS kelvo_install)
