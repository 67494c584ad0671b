// Growable text value used throughout the daemon.
//
// Ownership convention: text is built by chaining appends on the sentinel
// String::tmp, which yields a heap temporary. Any operation that takes a
// String by pointer takes ownership and deletes it; String::free releases a
// pointer only when it is such a temporary.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/Object.h"
#include "foundation/StringBuffer.h"

class String final : public Object {
public:
    // The sentinel: never changed; appending onto it yields a new temporary.
    static String tmp;

    String();
    String(const char* text);  // null gives "<null>"
    String(const std::string& text);
    String(const String& other);
    explicit String(const StringBuffer& buffer);
    explicit String(StringBuffer* adopted);  // takes the heap buffer without copying
    String(String* heap);                    // takes over and deletes the heap String
    ~String();

    String& operator=(const String& other);
    String& operator=(String* heap);  // exchanges contents, deletes the heap String
    String& operator=(const char* text);

    bool instanceOf(const char* className) const override;
    String* toString() const override;

    // Appends return the receiver, or a new temporary when called on String::tmp.
    String* append(char c);
    String* append(int value);
    String* append(long long value);
    String* append(long value) { return append(static_cast<long long>(value)); }
    String* append(const char* text);
    String* append(const std::string& text) { return append(text.c_str()); }
    String* append(const String& other);
    String* append(String* heap);

    int length() const;
    int charAt(int index) const;  // throws Exception outside 0..length-1
    // NUL-terminated copy of the characters; stays valid until the next change.
    // Safe when several threads ask for it first at the same time.
    const char* cstr() const;
    std::string str() const { return std::string(cstr(), static_cast<size_t>(length())); }

    bool equals(const char* text) const;
    bool equals(const String& other) const;
    bool equalsIgnoreCase(const char* text) const;
    int compareIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    int indexOf(const char* text, int from = 0) const;
    int lastIndexOf(const char* text) const;

    String* substring(int beginIndex) const;  // new heap String, not temporary
    String* substring(int beginIndex, int endIndex) const;
    String* toUpperCase() const;
    String* replace(char oldChar, char newChar) const;

    static String* valueOf(int value);
    static String* valueOf(long long value);
    // Deletes a temporary; complains in the log about anything else; null is ignored.
    static void free(String* s);

    bool isTemporary() const { return temporary; }
    const StringBuffer* getBuffer() const { return buffer; }
    StringBuffer* getBuffer() { return buffer; }

private:
    void dropCachedText();
    void replaceBuffer(StringBuffer* newBuffer);
    String* target();  // the receiver, or a fresh temporary when this is the sentinel

    static constexpr uint32_t kValid = 0x12488421;

    StringBuffer* buffer;
    mutable std::atomic<char*> cached{nullptr};
    bool temporary = false;
    uint32_t validity = kValid;
};
