#pragma once

namespace matbench {

// Installs the handlers that end the process on a signal with a diagnostic
// on standard error: SIGINT (unless it was ignored at start) and SIGTERM end
// it with status 1; SIGSEGV, SIGILL, SIGFPE, SIGQUIT and SIGABRT end it by
// the signal's own default action, so the parent still sees the signal.
// Each handler runs with every signal blocked that can be, so that a second
// signal while it writes its diagnostic waits: one diagnostic is written,
// and the run ends as the first signal says. SIGPIPE keeps its default
// action. SIGXFSZ is ignored, so that a write past the file-size limit fails
// like any other.
void install_signal_handlers();

}  // namespace matbench
