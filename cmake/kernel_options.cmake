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
    -fno-loop-interchange -fno-loop-unroll-and-jam)
  # Speed, measured with g++ 12 on an AMD EPYC (Zen 3) server, medians of
  # interleaved runs: the kernel streams B from memory, and prefetches that
  # the compiler inserts, one per cache line of B, lift it from about 2.6 to
  # about 4.5 GFLOPS at some 3 KB ahead of the loads. At 0.7 KB it gave 3.7
  # and at 1.5 KB 4.0; 3.7 KB and 4 KB (the longest g++ inserts) were no
  # better than 3 KB. The latency sets the distance, and the number of
  # simultaneous prefetches must allow it. -funroll-loops, which helped at
  # the short distance, cost about 8% here; loop alignment made no difference.
  list(APPEND MATBENCH_KERNEL_OPTIONS
    -fprefetch-loop-arrays --param=prefetch-latency=3200 --param=simultaneous-prefetches=24
    --param=prefetch-min-insn-to-mem-ratio=1 --param=min-insn-to-prefetch-ratio=1)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang++ 14 inserts no prefetches on x86-64; -O2, -O3 and -funroll-loops
  # measured within the machine's noise of one another.
  list(APPEND MATBENCH_KERNEL_OPTIONS -fno-vectorize -fno-slp-vectorize)
else()
  message(FATAL_ERROR "matbench's kernel options are known for g++ and clang++ only")
endif()
