# The processor the compiler targets, asked of the compiler itself so that
# flags such as -m32 count. The driver sets the floating-point mode through
# each processor's own control register, so a processor it does not know
# stops here rather than building a program that measures in another mode.
include(CheckCXXSourceCompiles)
block(SCOPE_FOR VARIABLES)
  # Compiled, not linked: only the target is in question here.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  check_cxx_source_compiles("#if !defined(__x86_64__)\n#error\n#endif\nint main() {}" MATBENCH_TARGET_X86_64)
  check_cxx_source_compiles("#if !defined(__aarch64__)\n#error\n#endif\nint main() {}" MATBENCH_TARGET_AARCH64)
endblock()
if(MATBENCH_TARGET_X86_64)
  set(MATBENCH_ARCH x86_64)
elseif(MATBENCH_TARGET_AARCH64)
  set(MATBENCH_ARCH aarch64)
else()
  message(FATAL_ERROR "matbench builds for x86-64 and AArch64 (64-bit ARM) Linux only; "
    "${CMAKE_CXX_COMPILER} with these flags targets neither (CMAKE_SYSTEM_PROCESSOR: ${CMAKE_SYSTEM_PROCESSOR})")
endif()
