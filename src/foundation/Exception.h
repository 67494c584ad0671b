// The one error type of the daemon. Always thrown as a pointer to a heap
// object (throw new Exception(...)); the catcher reports `message` and deletes it.
#pragma once

#include "foundation/String.h"

class Exception {
public:
    // printf-style message, cut to 4095 characters; no error page.
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Copies both texts, then hands both pointers to String::free.
    Exception(String* message, String* errorPage);
    // Copies the text, then hands the pointer to String::free.
    explicit Exception(String* message);

    String message;
    // Path of a web page explaining the error, or an HTML hint; often empty.
    String errorPage;
};

// Thrown by StringTokenizer when no token is left.
class NoSuchElementException {};
