// Stream over a memory block that its owner fills (for example one disc
// sector at a time): every fill() declares the whole block valid.
#pragma once

#include "foundation/InputStream.h"

class BufferInputStream : public InputStream {
public:
    explicit BufferInputStream(int capacity);

    // The block the owner writes into before the next bytes are read.
    char* data() { return buffer.get(); }
    int getCapacity() const { return capacity; }

    // Starts over when everything was consumed, then hands out the whole
    // block; returns the capacity.
    int fill() override;
};
