#pragma once

namespace quorvane::util {

// Allocator settings for this process, called once at start-up before other threads exist.
//
// A run's result answers and lists are large and short-lived, and are built on whichever
// handler thread serves the request. With the C library's defaults each of those threads gets
// its own heap, and the library raises its threshold for mapping large blocks each time one is
// freed, so later large blocks land in those heaps and stay resident after they are freed: the
// resident size grew with every simulate-and-fetch until each heap held its own copy. Fixed
// settings keep large blocks mapped (returned to the system when freed) and the heaps few.
void TuneAllocator();

// Gives the allocator's free memory back to the system: called after a large run or answer
// was released. Cheap when there is nothing to give back.
void ReleaseFreeMemory();

}  // namespace quorvane::util
