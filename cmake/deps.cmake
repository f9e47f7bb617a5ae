# Every dependency is a Debian package that scripts/install-deps installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The Noise transport frames are sealed with libcrypto's ChaCha20-Poly1305.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
find_package(nlohmann_json 3 REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kelvo_asio INTERFACE)
target_include_directories(kelvo_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kelvo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kelvo_asio INTERFACE Threads::Threads)

# BLAKE3: the official C implementation that Debian ships inside librust-blake3-dev,
# built from the installed folder (portable code plus the x86-64 SIMD kernels).
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(POP_BACK BLAKE3_DIRS BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps (librust-blake3-dev)")
endif()
set(BLAKE3_SOURCES ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND BLAKE3_SOURCES
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(BLAKE3_NO_SIMD BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(kelvo_blake3 STATIC ${BLAKE3_SOURCES})
target_include_directories(kelvo_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_definitions(kelvo_blake3 PRIVATE ${BLAKE3_NO_SIMD})
set_target_properties(kelvo_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(kelvo_blake3 PRIVATE -w)

if(KELVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Where Debian ships a static archive of a library (with static archives of what it
# needs), it is linked in: each shared one costs the dynamic loader its mapping and
# relocations at every start, and `kelvo help` needs none of them. ICU counts twice: a
# shared ICU brings the shared libstdc++ back. Its data archive makes the executable
# about 30 MB larger, pages that are mapped but never read unless used. glibc's own
# libraries stay shared; libcrypto is the network code's to load.
option(KELVO_STATIC_DEPS "Link the small libraries from their static archives where installed" ON)
function(kelvo_prefer_static prefix)
  if(NOT KELVO_STATIC_DEPS)
    return()
  endif()
  set(libs "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name MATCHES "^(m|pthread|dl|rt)$")
      list(APPEND libs ${name})
      continue()
    endif()
    find_library(KELVO_STATIC_${name} NAMES lib${name}.a)
    if(NOT KELVO_STATIC_${name})
      message(STATUS "No static archive of ${name}: ${prefix} stays shared")
      return()
    endif()
    list(APPEND libs ${KELVO_STATIC_${name}})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()
foreach(prefix SQLITE3 SODIUM ICU UTF8PROC PCRE2 MINIUPNPC)
  kelvo_prefer_static(${prefix})
endforeach()
