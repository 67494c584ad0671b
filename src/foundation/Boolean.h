// Boolean value of a configuration item.
#pragma once

#include "foundation/Object.h"

class Boolean final : public Object {
public:
    explicit Boolean(bool value = false) : value(value) {}
    bool instanceOf(const char* className) const override;
    String* toString() const override;  // "true" or "false"
    bool booleanValue() const { return value; }

    // 1/on/true and 0/off/false in any case, blanks and tabs around ignored.
    // Throws Exception "invalid boolean" on anything else.
    static bool parseBoolean(const char* text);

    bool value;
};
