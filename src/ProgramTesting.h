// For the tests only: handles on the program that it never calls itself.
// The program defines them (Diag.cpp includes this to do so); no other
// source of it includes this.
#pragma once

// Forgets the failures reported so far, so that the next run in the same
// process starts with exit status 0.
void testResetExitStatus();
