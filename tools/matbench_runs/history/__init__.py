"""The history of stored results: the steps of each line's level, and its
tables and files."""
