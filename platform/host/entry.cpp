// Process entry on the host: opens the simulated board and runs the main sequence.
// (Filled in with the host services.)
#include "app/main_sequence.h"

int main() { return main_sequence(nullptr); }
