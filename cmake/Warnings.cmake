# Applied per target so that third-party code found through find_package is left alone.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
