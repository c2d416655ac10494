// The C library's heap laid out for a process that runs one sync pass and then ends.
#pragma once

namespace quorvane {

// Call before the pass starts its threads. From then on every thread allocates from the
// one main heap, which grows in large steps that are never given back, and whose first
// step the kernel is asked to back with large pages where it offers them on request
// (elsewhere the request is refused and changes nothing).
//
// Why: a warm pass builds tens of thousands of small blocks on several threads. With a
// heap per thread, each grown a page at a time, a pass over 5,000 saves took some 3,300
// page faults and 700 changes of page protection; laid out this way, about 700 faults,
// and a third less processor time where each fault is dear (a virtual machine).
//
// Not for a process that lives on: most of what it frees stays with it until it ends.
void layOutHeapForOnePass();

}  // namespace quorvane
