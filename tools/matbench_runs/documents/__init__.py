"""The tool's documents, one module per kind (a series, an interleaved run,
a scaling curve, a limits run), each owning its kind name, builder, check
and writers; with what the kinds share: their tables, warnings, rounds and
the entry that reads any of them back."""
