"""The limits of the machine for the kernel, measured beside the shipped
program: what to build and its cache, the programs found installed, how
each figure is measured, and the table and files. The document's names
and check are in documents.limits_file, its ratios' arithmetic in
statistics.bound_ratios."""
