// Ctrl-C while dvl talks to the server: the first press is only noted (the
// job loop then sends cancel and waits for the answer), a second one ends
// the program at once with the interrupted status.
#pragma once

namespace interrupt {

void install();
// Presses so far.
int count();
// Test seam: pretend that Ctrl-C was pressed.
void raise();

}  // namespace interrupt
