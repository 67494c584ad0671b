// Character store behind String: one 32-bit cell per character (bytes above
// 0x7F are kept as negative values, as a signed char widens).
#pragma once

#include <atomic>
#include <cstdint>

class Log;
class String;

class StringBuffer {
public:
    StringBuffer(int capacity = 0, int increment = 16);
    StringBuffer(const StringBuffer& other);
    explicit StringBuffer(StringBuffer* heap);  // takes over and deletes
    explicit StringBuffer(const char* text);
    // Copies the characters; deletes the String when deleteIt is set.
    StringBuffer(String* text, bool deleteIt);
    ~StringBuffer();

    StringBuffer& operator=(StringBuffer* heap);  // exchanges cells, deletes the heap buffer
    StringBuffer& operator=(const StringBuffer&) = delete;

    int charAt(int index) const;  // throws Exception outside 0..length-1
    void setCharAt(int index, int ch);
    StringBuffer* substring(int beginIndex, int endIndex) const;  // throws on a bad range

    void insert(int index, char c);
    void insert(int index, int value);
    void insert(int index, long long value);
    void insert(int index, const char* text);
    void insert(int index, const char* text, int offset, int count);
    void remove(int start, int end);
    void ensureCapacity(int n);

    bool equals(const char* text) const;
    bool equalsIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    int indexOf(const char* text, int from = 0) const;
    int lastIndexOf(const char* text) const;
    StringBuffer* toUpperCase() const;

    // Read directly by the log and the web server to append at the end and scan.
    int32_t* cells = nullptr;
    int length = 0;
    int capacity = 0;
    int increment = 16;

    // Process-wide counters watching for leaked buffers.
    static std::atomic<int64_t> madeCount;
    static std::atomic<int32_t> aliveCount;
    static std::atomic<int32_t> warningThreshold;
    static std::atomic<Log*> warningLog;

private:
    void count();
    // True when the n characters of `text` stand at `start`.
    bool matchesAt(int start, const char* text, int n) const;
};
