// Runs code that is expected to throw the daemon's heap Exception and gives
// back what it carried, deleting the object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/Exception.h"

namespace testsupport {

struct Thrown {
    std::string message;
    std::string errorPage;
};

// What `code` threw; nullopt when it threw nothing.
template <typename Code>
std::optional<Thrown> thrownException(Code&& code) {
    try {
        std::forward<Code>(code)();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return Thrown{owned->message.str(), owned->errorPage.str()};
    }
    return std::nullopt;
}

// The message `code` threw; `none` when it threw nothing.
template <typename Code>
std::string thrownMessage(Code&& code, const std::string& none = "<no exception>") {
    const std::optional<Thrown> thrown = thrownException(std::forward<Code>(code));
    return thrown ? thrown->message : none;
}

}  // namespace testsupport
