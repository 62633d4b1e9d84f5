"""Running the programs: finding them, running one, copies at once, rounds,
how many runs, the processors they run on, the signals that end them, the
report they print and the memory bound of a curve's step."""
