// Runs code that is expected to throw the daemon's heap Exception and returns
// its message, deleting the object; "<no exception>" when nothing was thrown.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "foundation/Exception.h"

namespace testsupport {

template <typename Code>
std::string thrownMessage(Code&& code) {
    try {
        std::forward<Code>(code)();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return e->message.str();
    }
    return "<no exception>";
}

}  // namespace testsupport
