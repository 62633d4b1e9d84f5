"""Running the programs: finding them, running one and checking its run,
copies at once, rounds, how many runs, the processors they run on, the
signals that end them, the files a command writes, the measurement session
that holds them together, and the memory bound of a curve's step."""
