# Warnings and sanitizers for every target of the project come from this one
# INTERFACE target; nothing touches CMAKE_CXX_FLAGS.
add_library(quenmark_build_options INTERFACE)
target_compile_options(quenmark_build_options INTERFACE -Wall -Wextra)
# Older Boost headers still include boost/bind.hpp; keep its placeholders global without the deprecation notice.
target_compile_definitions(quenmark_build_options INTERFACE
  BOOST_BIND_GLOBAL_PLACEHOLDERS)

if(QUENMARK_SANITIZE STREQUAL "address")
  set(_quenmark_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(QUENMARK_SANITIZE STREQUAL "thread")
  set(_quenmark_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QUENMARK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUENMARK_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_quenmark_san)
  target_compile_options(quenmark_build_options INTERFACE ${_quenmark_san})
  target_link_options(quenmark_build_options INTERFACE ${_quenmark_san})
endif()

# Fuzzing instruments every library for coverage; the fuzz targets link libFuzzer's main.
if(QUENMARK_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUENMARK_BUILD_FUZZERS needs clang (CXX=clang++)")
  endif()
  target_compile_options(quenmark_build_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
