"""Words only: text from a file made printable, counted nouns, lists of
processors, figures for tables and the one verdict sentence. Imports
nothing of the package."""
