// One named setting of the configuration with its four values: the default,
// the editor's pending value, the value of the configuration file and the
// value the running daemon uses.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/String.h"

class ConfigItem {
public:
    // The value of an item: a Boolean, an Integer or a String. All four
    // values of one item hold the same alternative, and it never changes.
    using Value = std::variant<Boolean, Integer, String>;

    // Every value starts as `defaultValue`; no line has set the item yet.
    ConfigItem(const char* name, const Value& defaultValue);
    ConfigItem(const ConfigItem&) = default;
    ConfigItem& operator=(const ConfigItem&) = delete;

    bool isBoolean() const { return std::holds_alternative<Boolean>(activeValue); }
    bool isInteger() const { return std::holds_alternative<Integer>(activeValue); }
    bool isText() const { return std::holds_alternative<String>(activeValue); }

    // Reads `text` by the item's type: Boolean::parseBoolean, Integer::parseInt,
    // or the text as it stands. Throws the parsers' Exceptions.
    Value parse(const char* text) const;

    // "name=value" from `fileValue`, as the configuration file writes it.
    std::string line() const;

    // The value as the configuration file writes it: "on"/"off", decimal, text.
    static std::string fileText(const Value& value);
    // The value as a page shows it: "true"/"false", decimal, text.
    static std::string plainText(const Value& value);
    // The bool, int or const String& that `value` holds as a T (Boolean,
    // Integer or String); the typed accessors read values through it. A value
    // of another type throws what the lookups by name throw for it.
    template <class T>
    static decltype(auto) valueOf(const Value& value) {
        const T* held = std::get_if<T>(&value);
        if (!held)
            throw new Exception("%s", wrongTypeMessage<T>());
        if constexpr (std::is_same_v<T, String>)
            return (*held);
        else
            return held->value;
    }
    // Same alternative holding the same boolean, integer or text.
    static bool sameValue(const Value& a, const Value& b);

    // What the item does, in one sentence ("" when nothing is written down).
    const std::string& description() const { return descriptionText; }

    String name;
    Value defaultValue;
    Value editorValue;
    Value fileValue;
    Value activeValue;
    // Short HTML note the editor shows beside the item; empty between requests.
    String editorMessage;
    // Line of the configuration file that set the item in the current
    // reading; -1 when none did.
    int lineNumber = -1;

private:
    template <class T>
    static const char* wrongTypeMessage() {
        if constexpr (std::is_same_v<T, Boolean>)
            return "invalid item in getActiveBoolean";
        else if constexpr (std::is_same_v<T, Integer>)
            return "invalid item in getActiveInt";
        else
            return "invalid item in getActiveValue";
    }

    std::string descriptionText;
};
