# Warnings for the project's own targets (third-party C code is built without them).
function(quorlan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
endfunction()
