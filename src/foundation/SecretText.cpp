#include "foundation/SecretText.h"

#include <string.h>

SecretText::~SecretText() {
    explicit_bzero(text.data(), text.size());
}

std::string SecretText::masked(std::string line, const std::string& secret) {
    if (secret.empty())
        return line;
    for (size_t at; (at = line.find(secret)) != std::string::npos;)
        line.replace(at, secret.size(), "xxxx");
    return line;
}
