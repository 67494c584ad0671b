// A text that holds a secret (a password, the lines that carry one): wiped
// from memory when it goes out of scope, and a way to log a line without
// the secret in it.
#pragma once

#include <string>

class SecretText {
public:
    explicit SecretText(std::string text) : text(std::move(text)) {}
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const std::string& get() const { return text; }

    // `line` with every occurrence of `secret` replaced by "xxxx".
    static std::string masked(std::string line, const std::string& secret);

private:
    std::string text;
};
