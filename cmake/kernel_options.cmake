# Options for the multiply kernel's translation unit, appended after every
# global flag so that no build type or user flag can override them. The rate
# the benchmark reports is that of one scalar multiply and one scalar add per
# element, each rounded and stored back, in the written loop order: so no
# vectorisation, no contraction into fused multiply-add, no value-changing
# math, and no loop transformation that reorders the nest.
set(MATBENCH_KERNEL_OPTIONS -fno-fast-math -ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MATBENCH_KERNEL_OPTIONS
    -fno-tree-vectorize -fno-tree-slp-vectorize
    -fno-loop-interchange -fno-loop-unroll-and-jam
    # The kernel's own prefetch is the one both compilers produce; g++'s
    # inserted ones would give a g++ build another figure.
    -fno-prefetch-loop-arrays)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND MATBENCH_KERNEL_OPTIONS -fno-vectorize -fno-slp-vectorize)
else()
  message(FATAL_ERROR "matbench's kernel options are known for g++ and clang++ only")
endif()
