"""Bytes in and out: bounded reading, decoding and the kinds of a JSON
document's fields, dates, atomic writing and spreadsheets' CSV, the
machine's context, the build's provenance, the program's ELF sections and
report, files received from other machines and the figures checked against
each other."""
