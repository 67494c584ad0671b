// The languages a browser prefers (its Accept-Language header), held in
// order of preference, and what the page builder learnt while choosing
// among them: the language of the client's own messages and the time of the
// language variant of the page it read.
#pragma once

#include <ctime>
#include <string>

class AcceptLanguage {
public:
    static constexpr int kMaxEntries = 20;

    struct Entry {
        std::string language;        // two lower-case letters
        std::string country = "  ";  // two upper-case letters, or two blanks
        int quality = 100;           // 0 to 100
        bool hasCountry() const { return country != "  "; }
        // "de" or "de_CH": how file names carry the entry.
        std::string suffix() const { return hasCountry() ? language + "_" + country : language; }
    };

    // Takes one word of the header, such as "de", "en-US" or "fr;q=0.8". A
    // word that names no language, and any word after the 20th entry, is
    // ignored. Entries stay sorted by quality, highest first; among equal
    // qualities the one given first comes first.
    void offer(const std::string& word);

    int count = 0;
    Entry entries[kMaxEntries];
    std::string chosenLanguage;
    std::string chosenCountry;
    time_t translationTime = 0;
};
