// The processors this process may run on (its CPU affinity when first asked,
// not the machine's count), at least 1: what thread counts are sized to.
#pragma once

namespace kiv {

unsigned UsableCores();

// Keeps the calling thread on the i-th usable processor. Where the kernel
// refuses, the thread stays where it was.
void PinToCore(unsigned i);

// Lets the calling thread run on every usable processor again: a thread
// starts with the affinity of the thread that started it.
void UnpinThread();

}  // namespace kiv
