// Abstract root of the configuration value classes.
#pragma once

class String;

class Object {
public:
    // True for the object's own class name and for "Object".
    virtual bool instanceOf(const char* className) const = 0;
    // New heap String with the value's text; the caller owns it.
    virtual String* toString() const = 0;

protected:
    // Owners destroy values through their concrete class.
    ~Object() = default;
};
