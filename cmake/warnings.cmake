# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
function(quillmar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 hides <expected> from clang because clang reports an older
    # concepts level than the library asks for; clang 16 handles the header.
    target_compile_options(${target} PUBLIC -Wno-macro-redefined -Wno-builtin-macro-redefined -D__cpp_concepts=202002L)
  endif()
endfunction()
