/*
 * Builds an error's texts from a printf format or by copying Strings. The String constructors give
 * their arguments up to String::free, so the caller must not use them afterwards; a null one
 * leaves its field untouched.
 */
#include "foundation/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception::Exception(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message = text;
}

Exception::Exception(String* message, String* errorPage) {
    if (message)
        this->message = *message;
    if (errorPage)
        this->errorPage = *errorPage;
    String::free(message);
    String::free(errorPage);
}

Exception::Exception(String* message) {
    if (message)
        this->message = *message;
    String::free(message);
}
