// The typed accessors of the built-in items: each reads the active value of
// the item of its own name, in the configuration it was taken from.
#include <variant>

#include "ConfigTesting.h"

using namespace configtest;

namespace {

class ConfigAccessors : public ConfigTest {};

struct Entry {
    const char* name;
    ConfigKey key;
    // The accessor's value in the file's spelling ("on", "12", the text).
    std::string (*read)(const Config& config);
};

std::string text(bool value) {
    return value ? "on" : "off";
}
std::string text(int value) {
    return std::to_string(value);
}
std::string text(const String& value) {
    return value.str();
}

#define DRAVNEL_TEST_ENTRY(accessor, name, ...) \
    {name, ConfigKey::accessor, [](const Config& c) { return text(c.active().accessor()); }},
const Entry kEntries[] = {DRAVNEL_CONFIG_ITEMS(DRAVNEL_TEST_ENTRY)};
#undef DRAVNEL_TEST_ENTRY

// A value of the item's type that no default has, different per item.
ConfigItem::Value distinctValue(const ConfigItem& item, int index) {
    if (item.isBoolean())
        return Boolean(!std::get<Boolean>(item.defaultValue).value);
    if (item.isInteger())
        return Integer(1000 + index);
    return String("value of " + item.name.str());
}

TEST_F(ConfigAccessors, TheTableHoldsExactlyTheListedItems) {
    auto config = fresh();
    EXPECT_EQ(config->itemCount(), kBuiltinConfigItems);
    for (const Entry& entry : kEntries) {
        SCOPED_TRACE(entry.name);
        ASSERT_GE(config->findItem(entry.name), 0);
        EXPECT_EQ(&config->builtinItem(entry.key), &config->item(config->itemIndex(entry.name)));
    }
}

TEST_F(ConfigAccessors, EachReadsTheActiveValueOfItsOwnItem) {
    auto config = fresh();
    int index = 0;
    for (const Entry& entry : kEntries) {
        ConfigItem& item = config->item(config->itemIndex(entry.name));
        item.activeValue = distinctValue(item, index++);
        // The other three values stay put: the accessor reads the active one.
    }
    for (const Entry& entry : kEntries) {
        SCOPED_TRACE(entry.name);
        const ConfigItem& item = config->item(config->itemIndex(entry.name));
        EXPECT_EQ(entry.read(*config), ConfigItem::fileText(item.activeValue));
        EXPECT_FALSE(ConfigItem::sameValue(item.activeValue, item.defaultValue));
    }
}

TEST_F(ConfigAccessors, ACopyReadsItsOwnItems) {
    auto original = fresh();
    auto copy = original->copy();
    // Device items shift the positions of the items behind them.
    copy->setFromLine(1, "device.A-1.priority", "2");
    copy->setFromLine(2, "portNo", "4711");
    copy->setFromLine(3, "logDir", "/copy/log");
    copy->activate();
    original->setFromLine(1, "device.B-1.CD-R", "8");

    EXPECT_EQ(copy->active().portNo(), 4711);
    EXPECT_EQ(copy->active().logDir().str(), "/copy/log");
    EXPECT_EQ(original->active().portNo(), 12411);
    EXPECT_EQ(original->active().logDir().str(), dir / "log");
    for (const Entry& entry : kEntries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(&copy->builtinItem(entry.key), &copy->item(copy->itemIndex(entry.name)));
    }
}

// A value of another type than its item's (only a test can put one there)
// is refused with the message of the lookup by name.
TEST_F(ConfigAccessors, AValueOfAnotherTypeIsRefused) {
    auto config = fresh();
    config->item(config->itemIndex("soxPath")).activeValue = Integer(3);
    config->item(config->itemIndex("portNo")).activeValue = Boolean(true);
    config->item(config->itemIndex("SSL")).activeValue = String("on");
    EXPECT_EQ(thrownMessage([&] { config->active().soxPath(); }), "invalid item in getActiveValue");
    EXPECT_EQ(thrownMessage([&] { config->active().portNo(); }), "invalid item in getActiveInt");
    EXPECT_EQ(thrownMessage([&] { config->active().SSL(); }), "invalid item in getActiveBoolean");
}

}  // namespace
