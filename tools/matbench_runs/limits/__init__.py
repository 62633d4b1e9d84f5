"""The limits of the machine for the kernel, measured beside the shipped
program: what to build (made and kept by the builds' step and cache), the
programs found installed, how each figure is measured, and the table and
files. The document's names and check are in files.limits, its ratios in
statistics.limits."""
