/*
 * Parses one word of the browser's language header into a language, an optional country and a
 * quality, and inserts it into the sorted list.
 */
#include "web/AcceptLanguage.h"

#include "foundation/Log.h"

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void AcceptLanguage::offer(const std::string& word) {
    if (count >= kMaxEntries || word.size() < 2)
        return;
    Entry entry;
    for (int i = 0; i < 2; ++i) {
        char c = word[static_cast<size_t>(i)];
        // Adding 32 turns 'D' into 'd'; whatever is not a letter then fails the range check and
        // the word is dropped.
        if (c < 'a')
            c = static_cast<char>(c + 32);
        if (c < 'a' || c > 'z')
            return;
        entry.language.push_back(c);
    }
    size_t length = 2;
    if (word.size() > 4 && (word[2] == '-' || word[2] == '_')) {
        std::string country;
        for (size_t i = 3; i < 5; ++i) {
            char c = word[i];
            if (c > 'Z')
                c = static_cast<char>(c - 32);
            if (c < 'A' || c > 'Z')
                return;
            country.push_back(c);
        }
        entry.country = country;
        length = 5;
    }
    if (word.compare(length, 3, ";q=") == 0) {
        size_t at = length + 3;
        while (at < word.size() && word[at] == '0')
            ++at;
        // Two decimals count as hundredths: "0.8" gives 80 and "0.85" gives 85. For "1.0" the 1
        // stops the test, and the default of 100 stays.
        if (at + 1 < word.size() && word[at] == '.' && isDigit(word[at + 1])) {
            entry.quality = (word[at + 1] - '0') * 10;
            if (at + 2 < word.size() && isDigit(word[at + 2]))
                entry.quality += word[at + 2] - '0';
        }
    }
    int position = 0;
    // Passing equal qualities too keeps the header's order: 80 offered to 100, 80, 50 lands in
    // third place.
    while (position < count && entries[position].quality >= entry.quality)
        ++position;
    for (int i = count; i > position; --i)
        entries[i] = entries[i - 1];
    entries[position] = entry;
    ++count;
    Log::instance().debug("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
                          entry.country[0], entry.country[1], entry.quality);
}
