// For the tests only: handles on the program that it never uses itself.
// Nothing in the program includes this.
#pragma once

// Forgets the failures reported so far, so that the next run in the same
// process starts with exit status 0.
void testResetExitStatus();
