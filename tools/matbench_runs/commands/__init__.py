"""The command line, one module per command; each only joins the
capabilities it uses."""
