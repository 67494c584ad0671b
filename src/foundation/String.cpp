/*
 * Implements an owned text value on top of a StringBuffer, plus a lazily built C string of the
 * same characters. Appends made on the sentinel yield a heap String marked temporary, and the
 * calls chained after it change that one in place. cstr() publishes the C string through the
 * atomic cached pointer, and the changing methods here drop it before they touch the cells.
 * Results of substring(), replace() and valueOf() are heap Strings without the temporary mark.
 */
#include "foundation/String.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "foundation/Log.h"

// Recognised by its address, which append() and target() compare with this; the empty text in it
// plays no part.
String String::tmp;

String::String() : buffer(new StringBuffer(0, 16)) {}

String::String(const char* text) : buffer(new StringBuffer(text ? text : "<null>")) {}

// Goes by the size rather than a terminator, so NUL bytes inside the text are kept.
String::String(const std::string& text)
    : buffer(new StringBuffer(static_cast<int>(text.size()), 16)) {
    buffer->insert(0, text.data(), 0, static_cast<int>(text.size()));
}

String::String(const String& other) : Object(other), buffer(new StringBuffer(*other.buffer)) {}

String::String(const StringBuffer& source) : buffer(new StringBuffer(source)) {}

String::String(StringBuffer* adopted) : buffer(adopted) {}

// Moves buffer and cached text out of the heap String. Its buffer pointer is cleared because its
// destructor would otherwise free the buffer now owned here. The temporary mark does not come
// along.
String::String(String* heap) {
    buffer = heap->buffer;
    cached.store(heap->cached.exchange(nullptr));
    heap->buffer = nullptr;
    delete heap;
}

String::~String() {
    if (validity != kValid) {
        Log::instance().log(1, "tried to free invalid String");
        return;
    }
    delete buffer;
    buffer = nullptr;
    delete[] cached.exchange(nullptr);
    // Through volatile: a plain store in a destructor is dropped by the
    // optimiser as dead, and the second destruction would go unnoticed.
    *static_cast<volatile uint32_t*>(&validity) = 0;
}

void String::dropCachedText() {
    delete[] cached.exchange(nullptr);
}

void String::replaceBuffer(StringBuffer* newBuffer) {
    dropCachedText();
    delete buffer;
    buffer = newBuffer;
}

String& String::operator=(const String& other) {
    if (this == &other)
        return *this;
    replaceBuffer(new StringBuffer(*other.buffer));
    return *this;
}

// Swapping leaves the old buffer in the heap String, whose deletion frees it. The cached text
// moves over too, as it matches the buffer that came with it.
String& String::operator=(String* heap) {
    if (heap == this)
        return *this;
    dropCachedText();
    std::swap(buffer, heap->buffer);
    char* theirs = heap->cached.exchange(nullptr);
    cached.store(theirs);
    delete heap;
    return *this;
}

// The new String is built before the old contents go, so text may point into this String's own
// cstr().
String& String::operator=(const char* text) {
    return *this = new String(text);
}

bool String::instanceOf(const char* className) const {
    return strcmp(className, "String") == 0 || strcmp(className, "Object") == 0;
}

String* String::toString() const {
    return new String(*this);
}

// Prepares the object an append will change. The receiver's cached text is freed here, so pointers
// from its earlier cstr() calls end.
String* String::target() {
    if (this == &tmp) {
        auto* fresh = new String();
        fresh->temporary = true;
        return fresh;
    }
    dropCachedText();
    return this;
}

String* String::append(char c) {
    String* t = target();
    t->buffer->insert(t->buffer->length, c);
    return t;
}

String* String::append(int value) {
    return append(static_cast<long long>(value));
}

String* String::append(long long value) {
    String* t = target();
    t->buffer->insert(t->buffer->length, value);
    return t;
}

String* String::append(const char* text) {
    String* t = target();
    t->buffer->insert(t->buffer->length, text ? text : "<null>");
    return t;
}

String* String::append(const String& other) {
    if (this == &tmp) {
        auto* copy = new String(other);
        copy->temporary = true;
        return copy;
    }
    // Copy first: `other` may be this very object.
    StringBuffer source(*other.buffer);
    dropCachedText();
    buffer->ensureCapacity(source.length);
    for (int i = 0; i < source.length; ++i)
        buffer->cells[buffer->length + i] = source.cells[i];
    buffer->length += source.length;
    return this;
}

// On the sentinel the passed String itself becomes the temporary, without a copy. Otherwise its
// text is copied and it is deleted, except when it is the receiver: deleting that would destroy
// the result.
String* String::append(String* heap) {
    if (!heap)
        return append(static_cast<const char*>(nullptr));
    if (this == &tmp) {
        heap->temporary = true;
        return heap;
    }
    if (heap == this)
        return append(*heap);
    append(*heap);
    delete heap;
    return this;
}

int String::length() const {
    return buffer->length;
}

int String::charAt(int index) const {
    return buffer->charAt(index);
}

const char* String::cstr() const {
    if (char* text = cached.load())
        return text;
    char* built = new char[buffer->length + 1];
    for (int i = 0; i < buffer->length; ++i)
        built[i] = static_cast<char>(buffer->cells[i]);
    built[buffer->length] = '\0';
    // When another thread built it first, keep theirs.
    char* expected = nullptr;
    // A failed exchange loads the other thread's pointer into expected, so both threads return the
    // same text.
    if (!cached.compare_exchange_strong(expected, built)) {
        delete[] built;
        return expected;
    }
    return built;
}

bool String::equals(const char* text) const {
    return buffer->equals(text ? text : "<null>");
}

bool String::equals(const String& other) const {
    if (other.buffer->length != buffer->length)
        return false;
    // Empty buffers may have null cells, which memcmp must not be given.
    if (buffer->length == 0)
        return true;
    return memcmp(other.buffer->cells, buffer->cells, sizeof(int32_t) * buffer->length) == 0;
}

bool String::equalsIgnoreCase(const char* text) const {
    return buffer->equalsIgnoreCase(text);
}

int String::compareIgnoreCase(const char* text) const {
    return strcasecmp(cstr(), text);
}

bool String::startsWith(const char* text) const {
    return buffer->startsWith(text);
}

bool String::endsWith(const char* text) const {
    return buffer->endsWith(text);
}

int String::indexOf(const char* text, int from) const {
    return buffer->indexOf(text, from);
}

int String::lastIndexOf(const char* text) const {
    return buffer->lastIndexOf(text);
}

String* String::substring(int beginIndex) const {
    return substring(beginIndex, length());
}

String* String::substring(int beginIndex, int endIndex) const {
    return new String(buffer->substring(beginIndex, endIndex));
}

String* String::toUpperCase() const {
    return new String(buffer->toUpperCase());
}

String* String::replace(char oldChar, char newChar) const {
    auto* copy = new StringBuffer(*buffer);
    // Cells hold sign-extended bytes, so the arguments are widened alike: byte 0xE4 is sought as
    // -28, not 228.
    int32_t from = static_cast<signed char>(oldChar);
    int32_t to = static_cast<signed char>(newChar);
    for (int i = 0; i < copy->length; ++i)
        if (copy->cells[i] == from)
            copy->cells[i] = to;
    return new String(copy);
}

String* String::valueOf(int value) {
    return valueOf(static_cast<long long>(value));
}

String* String::valueOf(long long value) {
    // The longest value, -9223372036854775808, takes 20 cells, so 32 avoids growth.
    auto* b = new StringBuffer(32, 16);
    b->insert(0, value);
    return new String(b);
}

// A String without the temporary mark is reported but left alive. Results of substring() or
// valueOf() belong to this group until an append on the sentinel adopts and marks them.
void String::free(String* s) {
    if (!s)
        return;
    if (s->temporary) {
        delete s;
        return;
    }
    Log::instance().log(
        1,
        String::tmp.append("String::free: non-tmp string:")->append(" <")->append(*s)->append(">"));
}
