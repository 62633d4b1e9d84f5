"""The limits of the machine for the kernel, measured beside the shipped
program: what to build and its cache, the programs found installed, the
figures and how each is measured, the per-round ratios, and the files."""

KIND = "limits"
# The memory bound's own figures, as the table names them.
CORE_BOUND = "core bound"
MEMORY_BOUND = "memory bound"
WIDEST_LOADS = "memory bound, widest loads"
CEILING_L2 = "ceiling in L2"
CEILING_LLC = "ceiling in LLC"
OUTSIDE_SHARE = "outside share"
PEAK_RSS = "peak RSS"
# The units of the figures.
GFLOPS = "GFLOPS"
GB_PER_S = "GB/s"
PERCENT = "%"
MEGABYTES = "MB"
# The compilers whose builds are measured, in this order.
COMPILERS = ("g++", "clang++")
# The reference programs, built beside the shipped one and installed in
# libexec/matbench/.
BOUNDS = "bounds"
MEMORY_BOUND_PROGRAM = "memory_bound"
