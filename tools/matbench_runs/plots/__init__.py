"""Pictures: series side by side, scaling curves and fleet reports, and the
history."""
