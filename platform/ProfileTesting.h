// For the tests only: what the profile services do that no program asks
// for. Nothing in the program includes this.
#pragma once

// Forget the loaded profiles, so that the next query loads them again.
void PrfReset();

// Calls hook between opening a profile and reading it, where another
// process might cut it short or rewrite it; null removes it.
void prfSetBeforeRead(void (*hook)());
