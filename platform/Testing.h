// For the tests only: handles on the platform layer that no program asks
// for. Nothing in the program includes this.
#pragma once

#include <cstdint>

// Forget the loaded profiles, so that the next query loads them again.
void PrfReset();

// Calls hook between opening a profile and reading it, where another
// process might cut it short or rewrite it; null removes it.
void prfSetBeforeRead(void (*hook)());

// Fixes "now" for rtTime; a negative value returns to the host clock.
void rtSetFixedTime(std::int64_t t);
