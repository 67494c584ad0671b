// What each configuration item does, in one English sentence: shown beside
// the item's field in the web editor.
#pragma once

class ConfigDescriptions {
public:
    // The description of item `name` ("" for none); a device item
    // ("device." and more) shares one text.
    static const char* of(const char* name);
};
