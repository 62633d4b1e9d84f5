# emulated_program(TARGET VARIABLE): cross-compiled, a host script in the
# current build folder that runs TARGET under the emulator, for tests whose
# host-side code starts the program; its path goes into VARIABLE.
function(emulated_program target variable)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/emulated-${target})
  file(GENERATE OUTPUT ${script}
    CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${variable} ${script} PARENT_SCOPE)
endfunction()
