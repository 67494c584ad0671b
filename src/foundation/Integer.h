// Integer value of a configuration item.
#pragma once

#include "foundation/Object.h"

class Integer final : public Object {
public:
    explicit Integer(int value = 0) : value(value) {}
    bool instanceOf(const char* className) const override;
    String* toString() const override;
    int intValue() const { return value; }

    // Decimal text with optional leading spaces and "-"; "on"/"off" give 1/0.
    // Throws Exception "invalid integer <text>" on anything else.
    static int parseInt(const char* text);
    // The value of one hexadecimal digit of either case; -1 for any other character.
    static int hexDigitValue(char c);

    int value;
};
