"""Pictures: series side by side, scaling curves, fleet reports, the
history and the limits."""
