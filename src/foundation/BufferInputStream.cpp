/*
 * An InputStream without a descriptor (-1): its bytes come from the block its owner writes.
 */
#include "foundation/BufferInputStream.h"

BufferInputStream::BufferInputStream(int capacity) : InputStream(-1, capacity) {}

int BufferInputStream::fill() {
    compactWhenConsumed();
    count = capacity;
    return capacity;
}
