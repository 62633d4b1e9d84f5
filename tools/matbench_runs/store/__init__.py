"""The results store: where it is, its database in SQLite or PostgreSQL,
and the files imported into it."""
