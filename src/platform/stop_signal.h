#pragma once
// A clean stop from the terminal. While a StopSignals object lives, SIGINT
// (Ctrl+C) and SIGTERM only raise a flag that the frame loop reads, as it
// reads the window's close request; the handler also puts the signal's
// default action back, so a second one ends the program at once. A signal
// the program was started with ignored stays ignored.

namespace qm::platform {

class StopSignals {
 public:
  // Clears the flag and installs the handler.
  StopSignals();
  // Puts back the handlers that were there before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

// Whether SIGINT or SIGTERM arrived since the StopSignals object was made.
bool stop_requested();

}  // namespace qm::platform
