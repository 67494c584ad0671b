// Publishes an editable copy of the current configuration for one test and
// publishes the previous one again afterwards. Edit it before starting any
// thread that reads it; scopes nest in order.
#pragma once

#include <memory>

#include "config/Config.h"

namespace testsupport {

class ScopedConfig {
public:
    ScopedConfig() : saved(Config::current()), edited(saved->copy()) { Config::publish(edited); }
    ~ScopedConfig() { Config::publish(saved); }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

    Config& get() { return *edited; }
    Config* operator->() { return edited.get(); }

private:
    std::shared_ptr<const Config> saved;
    std::shared_ptr<Config> edited;
};

}  // namespace testsupport
