/*
 * Keeps a growable array of character cells and the editing, searching and case operations on it.
 * The first length cells are text, the rest up to capacity is spare room, and cells is null while
 * capacity is 0. The insert overloads all end in the two that call ensureCapacity(), shift the
 * tail and write widened characters. Searches widen the text they compare with in the same way, so
 * bytes from 0x80 up match. Constructors and destructor also keep the process-wide counts.
 */
#include "foundation/StringBuffer.h"

#include <cctype>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"

std::atomic<int64_t> StringBuffer::madeCount{0};
std::atomic<int32_t> StringBuffer::aliveCount{0};
std::atomic<int32_t> StringBuffer::warningThreshold{100};
std::atomic<Log*> StringBuffer::warningLog{nullptr};

namespace {

// Goes through signed char because plain char is unsigned on some platforms; byte 0xE4 gives -28
// either way.
int32_t widen(char c) {
    return static_cast<int32_t>(static_cast<signed char>(c));
}

// toupper accepts only unsigned char values and EOF, so a cell of -28 is passed as 228.
int upper(int32_t cell) {
    return toupper(static_cast<unsigned char>(cell));
}

}  // namespace

// Each constructor calls this first, since it also resets increment, which some of them then
// overwrite.
void StringBuffer::count() {
    increment = 16;
    ++madeCount;
    int32_t alive = ++aliveCount;
    int32_t threshold = warningThreshold.load();
    // Raise the threshold once per crossing, even when threads race here.
    while (alive > threshold) {
        // A failed exchange reloads threshold, and the loop ends if another thread has raised it
        // far enough. With the initial 100, the 101st living buffer raises it to 200 and logs; the
        // next report comes at the 201st. Raising comes before logging, so buffers made during the
        // log call are measured against the new value.
        if (warningThreshold.compare_exchange_weak(threshold, threshold + 100)) {
            if (Log* log = warningLog.load()) {
                char text[96];
                snprintf(text, sizeof text, "StringBuffer: no = %lld existing = %d",
                         static_cast<long long>(madeCount.load()), alive);
                log->log(1, text);
            }
            break;
        }
    }
}

StringBuffer::StringBuffer(int capacity, int increment) {
    count();
    // Growth adds increment repeatedly, so a value of zero or less would keep ensureCapacity()
    // looping.
    this->increment = increment > 0 ? increment : 16;
    this->capacity = capacity > 0 ? capacity : 0;
    cells = this->capacity ? new int32_t[this->capacity] : nullptr;
}

StringBuffer::StringBuffer(const StringBuffer& other) {
    count();
    increment = other.increment;
    capacity = other.capacity;
    length = other.length;
    cells = capacity ? new int32_t[capacity] : nullptr;
    if (length)
        memcpy(cells, other.cells, sizeof(int32_t) * length);
}

StringBuffer::StringBuffer(StringBuffer* heap) {
    count();
    cells = heap->cells;
    length = heap->length;
    capacity = heap->capacity;
    increment = heap->increment;
    // Emptied first, so that deleting the source does not free the cells taken over.
    heap->cells = nullptr;
    heap->length = heap->capacity = 0;
    delete heap;
}

StringBuffer::StringBuffer(const char* text) {
    count();
    int n = static_cast<int>(strlen(text));
    capacity = n;
    cells = n ? new int32_t[n] : nullptr;
    insert(0, text);
}

StringBuffer::StringBuffer(String* text, bool deleteIt) {
    count();
    if (text) {
        capacity = text->length();
        cells = capacity ? new int32_t[capacity] : nullptr;
        const StringBuffer* src = text->getBuffer();
        for (int i = 0; i < src->length; ++i)
            cells[i] = src->cells[i];
        length = src->length;
        if (deleteIt)
            delete text;
    }
}

StringBuffer::~StringBuffer() {
    delete[] cells;
    --aliveCount;
}

StringBuffer& StringBuffer::operator=(StringBuffer* heap) {
    if (heap == this)
        return *this;
    int32_t* oldCells = cells;
    cells = heap->cells;
    heap->cells = oldCells;
    length = heap->length;
    capacity = heap->capacity;
    increment = heap->increment;
    delete heap;
    return *this;
}

int StringBuffer::charAt(int index) const {
    // Exceptions are thrown as pointers, so handlers must catch Exception*.
    if (index < 0 || index >= length)
        throw new Exception("StringBuffer::charAt: index = %d, len = %d", index, length);
    return cells[index];
}

void StringBuffer::setCharAt(int index, int ch) {
    if (index < 0 || index >= length)
        throw new Exception("StringBuffer::setCharAt: index = %d, len = %d", index, length);
    // Cut to a byte first, so 228 and -28 store the same cell.
    cells[index] = widen(static_cast<char>(ch));
}

StringBuffer* StringBuffer::substring(int beginIndex, int endIndex) const {
    if (beginIndex < 0 || endIndex < beginIndex || endIndex > length)
        throw new Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d",
                            beginIndex, endIndex, length);
    auto* result = new StringBuffer(endIndex - beginIndex, 16);
    for (int i = beginIndex; i < endIndex; ++i)
        result->cells[i - beginIndex] = cells[i];
    result->length = endIndex - beginIndex;
    return result;
}

// n is the room needed after the text, not a total. With length 5, capacity 5, increment 16 and n
// 20, capacity goes from 5 to 21 to 37 and stops, since 37 - 5 covers 20.
void StringBuffer::ensureCapacity(int n) {
    int free = capacity - length;
    if (free >= n)
        return;
    int newCapacity = capacity;
    while (newCapacity - length < n)
        newCapacity += increment;
    auto* newCells = new int32_t[newCapacity];
    if (length)
        memcpy(newCells, cells, sizeof(int32_t) * length);
    delete[] cells;
    cells = newCells;
    capacity = newCapacity;
}

// index must lie in 0..length, where length appends.
void StringBuffer::insert(int index, char c) {
    ensureCapacity(1);
    memmove(cells + index + 1, cells + index, sizeof(int32_t) * (length - index));
    cells[index] = widen(c);
    ++length;
}

void StringBuffer::insert(int index, int value) {
    insert(index, static_cast<long long>(value));
}

// Each digit goes in at the same index and pushes the earlier ones right, so 305 grows as 5, 05,
// 305. Zero is handled apart because the digit loop would write nothing.
void StringBuffer::insert(int index, long long value) {
    if (value == 0) {
        insert(index, '0');
        return;
    }
    // Work on the magnitude as unsigned so the most negative value renders too.
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        insert(index++, '-');
        magnitude = 0ULL - magnitude;
    }
    while (magnitude) {
        insert(index, static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
    }
}

void StringBuffer::insert(int index, const char* text) {
    insert(index, text, 0, static_cast<int>(strlen(text)));
}

void StringBuffer::insert(int index, const char* text, int offset, int count) {
    if (count <= 0)
        return;
    ensureCapacity(count);
    memmove(cells + index + count, cells + index, sizeof(int32_t) * (length - index));
    for (int i = 0; i < count; ++i)
        cells[index + i] = widen(text[offset + i]);
    length += count;
}

// Removes start up to but not including end: on abcdef, remove(1, 3) leaves adef. An end past the
// text cuts it at start, which must not exceed length.
void StringBuffer::remove(int start, int end) {
    if (length < end) {
        length = start;
        return;
    }
    if (length > end)
        memmove(cells + start, cells + end, sizeof(int32_t) * (length - end));
    length -= end - start;
}

// Does no bounds check; callers make sure that start + n is within length.
bool StringBuffer::matchesAt(int start, const char* text, int n) const {
    for (int i = 0; i < n; ++i)
        if (cells[start + i] != widen(text[i]))
            return false;
    return true;
}

bool StringBuffer::equals(const char* text) const {
    int n = static_cast<int>(strlen(text));
    return n == length && matchesAt(0, text, n);
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
    int n = static_cast<int>(strlen(text));
    if (n != length)
        return false;
    for (int i = 0; i < n; ++i)
        if (upper(cells[i]) != upper(widen(text[i])))
            return false;
    return true;
}

bool StringBuffer::startsWith(const char* text) const {
    int n = static_cast<int>(strlen(text));
    return n <= length && matchesAt(0, text, n);
}

bool StringBuffer::endsWith(const char* text) const {
    int n = static_cast<int>(strlen(text));
    return n <= length && matchesAt(length - n, text, n);
}

// An empty text matches at once, giving from when that lies in 0..length; a negative from counts
// as 0.
int StringBuffer::indexOf(const char* text, int from) const {
    int n = static_cast<int>(strlen(text));
    for (int start = from < 0 ? 0 : from; start + n <= length; ++start)
        if (matchesAt(start, text, n))
            return start;
    return -1;
}

// When text is longer than the buffer, start begins negative and -1 results; an empty text gives
// length.
int StringBuffer::lastIndexOf(const char* text) const {
    int n = static_cast<int>(strlen(text));
    for (int start = length - n; start >= 0; --start)
        if (matchesAt(start, text, n))
            return start;
    return -1;
}

StringBuffer* StringBuffer::toUpperCase() const {
    auto* result = new StringBuffer(length, 16);
    // upper() yields 0..255 here; going back through char restores the negative form that
    // comparisons expect.
    for (int i = 0; i < length; ++i)
        result->cells[i] = widen(static_cast<char>(upper(cells[i])));
    result->length = length;
    return result;
}
