"""Programs built from a source tree: the tree and its state, the cache
that keeps builds under one key, the build's steps and their logs; and the
variants of `builds`, their settings and their builds."""
