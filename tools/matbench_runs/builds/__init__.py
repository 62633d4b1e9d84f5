"""Variants of the program built from a source tree: their settings, the
tree's state, the cache that keeps their builds and the builds themselves."""
