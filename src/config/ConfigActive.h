// Typed accessors of the active values of the built-in configuration items,
// one per entry of the item list: active().logDir() gives a const String&,
// active().portNo() an int, active().SSL() a bool. A misspelt item is a
// compile error, and no accessor searches the table.
#pragma once

#include "config/ConfigItem.h"
#include "config/ConfigItemList.h"

class ConfigActive {
public:
    // `builtin`: the configuration's items by ConfigKey; it must outlive
    // this object (Config::active() hands one out).
    explicit ConfigActive(const ConfigItem* const* builtin) : builtin(builtin) {}

#define DRAVNEL_CONFIG_ACCESSOR(accessor, name, type, ...)                \
    decltype(auto) accessor() const {                                     \
        return ConfigItem::valueOf<type>(                                 \
            builtin[static_cast<int>(ConfigKey::accessor)]->activeValue); \
    }
    DRAVNEL_CONFIG_ITEMS(DRAVNEL_CONFIG_ACCESSOR)
#undef DRAVNEL_CONFIG_ACCESSOR

private:
    const ConfigItem* const* builtin;
};
