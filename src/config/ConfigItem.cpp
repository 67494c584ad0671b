#include "config/ConfigItem.h"

ConfigItem::ConfigItem(const char* name, const Value& defaultValue, const char* description)
    : name(name),
      description(description),
      defaultValue(defaultValue),
      editorValue(defaultValue),
      fileValue(defaultValue),
      activeValue(defaultValue) {}

ConfigItem::Value ConfigItem::parse(const char* text) const {
    // isBoolean() and isInteger() look at activeValue, so the item's type decides and not the
    // text: "5" stays text for a String item.
    if (isBoolean())
        return Boolean(Boolean::parseBoolean(text));
    if (isInteger())
        return Integer(Integer::parseInt(text));
    return String(text);
}

std::string ConfigItem::line() const {
    return name.str() + "=" + fileText(fileValue);
}

std::string ConfigItem::fileText(const Value& value) {
    if (const Boolean* b = std::get_if<Boolean>(&value))
        return b->value ? "on" : "off";
    if (const Integer* i = std::get_if<Integer>(&value))
        return std::to_string(i->value);
    return std::get<String>(value).str();
}

std::string ConfigItem::plainText(const Value& value) {
    if (const Boolean* b = std::get_if<Boolean>(&value))
        return b->value ? "true" : "false";
    return fileText(value);
}

bool ConfigItem::sameValue(const Value& a, const Value& b) {
    // Comparing the alternatives first keeps the std::get calls below from throwing.
    if (a.index() != b.index())
        return false;
    if (const Boolean* x = std::get_if<Boolean>(&a))
        return x->value == std::get<Boolean>(b).value;
    if (const Integer* x = std::get_if<Integer>(&a))
        return x->value == std::get<Integer>(b).value;
    return std::get<String>(a).str() == std::get<String>(b).str();
}
