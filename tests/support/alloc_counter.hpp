// Counts the heap allocations made by the calling thread. Linking
// alloc_counter.cpp replaces the global operator new of the whole binary.
#pragma once

#include <cstddef>

namespace sltest {

// Starts counting this thread's operator new calls from zero.
void StartCountingAllocs();
// Stops counting; the allocations made since the start.
size_t StopCountingAllocs();
// The allocations counted so far (counting goes on).
size_t CountedAllocs();

}  // namespace sltest
