#!/usr/bin/python3
"""After store/postgres_test.py, however it ended (failed, timed out,
killed): ends the PostgreSQL server it recorded in MATBENCH_PG_STATE and
removes its cluster. With nothing recorded there is nothing to do."""
import os
import sys

sys.dont_write_bytecode = True
import pg_server  # noqa: E402

if __name__ == "__main__":
    pg_server.clean_up(os.environ["MATBENCH_PG_STATE"])
