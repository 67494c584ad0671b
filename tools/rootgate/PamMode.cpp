// The password check of DvlrootGate: a user name and a password from standard
// input, verified by the PAM service "PAM4Dravnel".
#include <poll.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CancelWatch.h"
#include "GateModes.h"

namespace {

constexpr const char* pamService = "PAM4Dravnel";
constexpr size_t maxUserNameLength = 256;
constexpr size_t maxPasswordLength = 1023;
// The daemon writes both lines at once; a caller that sends nothing is given up.
constexpr std::chrono::seconds inputTimeout(60);

// The password lives in one fixed buffer that is wiped when the check ends.
struct Credentials {
    std::string user;
    std::array<char, maxPasswordLength + 1> password{};
    size_t passwordLength = 0;
    ~Credentials() { explicit_bzero(password.data(), password.size()); }
};

enum class LineResult { Complete, TooLong, Ended };

// Reads one line of at most `capacity` bytes into `buffer` (without the line
// end), byte by byte so nothing after it is consumed.
LineResult readLine(char* buffer, size_t capacity, size_t& length,
                    std::chrono::steady_clock::time_point deadline) {
    length = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return LineResult::Ended;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return LineResult::Ended;
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return LineResult::Ended;
        if (c == '\n')
            return LineResult::Complete;
        if (length == capacity)
            return LineResult::TooLong;
        buffer[length++] = c;
    }
}

bool readCredentials(Credentials& credentials) {
    auto deadline = std::chrono::steady_clock::now() + inputTimeout;
    std::array<char, maxUserNameLength> name{};
    size_t nameLength = 0;
    if (readLine(name.data(), name.size(), nameLength, deadline) != LineResult::Complete) {
        fprintf(stderr, "DvlrootGate: expected a user name line on standard input\n");
        return false;
    }
    credentials.user.assign(name.data(), nameLength);
    for (unsigned char c : credentials.user) {
        if (c < 32 || c == 127) {
            fprintf(stderr, "DvlrootGate: the user name contains control characters\n");
            return false;
        }
    }
    if (credentials.user.empty()) {
        fprintf(stderr, "DvlrootGate: the user name is empty\n");
        return false;
    }
    if (readLine(credentials.password.data(), maxPasswordLength, credentials.passwordLength,
                 deadline) != LineResult::Complete) {
        fprintf(stderr, "DvlrootGate: expected a password line on standard input\n");
        return false;
    }
    credentials.password[credentials.passwordLength] = '\0';
    return true;
}

void freeResponses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp) {
            explicit_bzero(responses[i].resp, strlen(responses[i].resp));
            free(responses[i].resp);
        }
    }
    free(responses);
}

// Answers the modules' prompts: the password for a hidden prompt, the user
// name for a visible one. Their messages go to the daemon's log.
int converse(int count, const pam_message** messages, pam_response** reply, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    const auto* credentials = static_cast<const Credentials*>(data);
    auto* responses = static_cast<pam_response*>(calloc(count, sizeof(pam_response)));
    if (!responses)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        switch (message->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                responses[i].resp = strdup(credentials->password.data());
                break;
            case PAM_PROMPT_ECHO_ON:
                responses[i].resp = strdup(credentials->user.c_str());
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO: {
                std::string text = message->msg ? message->msg : "";
                for (char& c : text)
                    if (static_cast<unsigned char>(c) < 32)
                        c = ' ';
                // A module's message must never read like the success line.
                if (text.find("authenticated") == std::string::npos)
                    printf("DvlrootGate: PAM: %s\n", text.c_str());
                continue;
            }
            default:
                freeResponses(responses, count);
                return PAM_CONV_ERR;
        }
        if (!responses[i].resp) {
            freeResponses(responses, count);
            return PAM_BUF_ERR;
        }
    }
    *reply = responses;
    return PAM_SUCCESS;
}

}  // namespace

GateStatus authenticateWithPam() {
    CancelWatch cancelWatch;
    Credentials credentials;
    if (!readCredentials(credentials))
        return GateUsage;

    pam_conv conversation{converse, &credentials};
    pam_handle_t* pam = nullptr;
    int result = pam_start(pamService, credentials.user.c_str(), &conversation, &pam);
    if (result != PAM_SUCCESS) {
        fprintf(stderr, "DvlrootGate: cannot start the PAM service %s: %s\n", pamService,
                pam_strerror(pam, result));
        if (pam)
            pam_end(pam, result);
        return GateFailed;
    }
    // A network login never passes with an empty password, whatever the stack allows.
    result = pam_authenticate(pam, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS)
        result = pam_acct_mgmt(pam, PAM_DISALLOW_NULL_AUTHTOK);
    std::string reason = pam_strerror(pam, result);
    pam_end(pam, result);
    if (result != PAM_SUCCESS) {
        printf("DvlrootGate: PAM check failed: %s\n", reason.c_str());
        return GateNotAuthenticated;
    }
    printf("DvlrootGate: authenticated\n");
    return GateDone;
}
