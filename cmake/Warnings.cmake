# Warnings for the project's own targets (third-party C code is built without them);
# QUORLAN_WERROR makes them errors (CI's builds).
option(QUORLAN_WERROR "treat the project's warnings as errors" OFF)
function(quorlan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched, and
    # std::string's inlined copies as overlapping; both are false reports of that compiler.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete -Wno-restrict>)
  endif()
  if(QUORLAN_WERROR)
    # GCC 12's "may be used uninitialized" depends on inlining and reports std::optional's payload;
    # it stays a warning.
    target_compile_options(${target} PRIVATE -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized>)
  endif()
endfunction()
