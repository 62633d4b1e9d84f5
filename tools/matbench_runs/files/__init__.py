"""What is written and read: the series' files (written whole or not at
all) and their checks, the machine's context, the build's provenance and the
program's ELF sections."""
