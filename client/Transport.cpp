/*
 * Carries bytes to and from the server over a non-blocking socket, in the clear or through TLS.
 * The constructor connects, and startTls, if wanted, must run before any data is exchanged. From
 * then on fill and writeAll wait with poll and both collect input through readOnce, which appends
 * to inbound and sets atEnd once the stream is over or broken. Failures to connect, shake hands or
 * write are thrown as ClientError with the connection status.
 */
#include "Transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ExitStatus.h"

namespace {

ClientError connectionError(const std::string& text) {
    return ClientError(ExitStatus::connection, text);
}

std::string sslErrorText() {
    // Takes the earliest error from OpenSSL's queue; 0 means the queue is empty, as when the peer
    // just hangs up.
    unsigned long code = ERR_get_error();
    if (!code)
        return "connection closed during the handshake";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// Keeps the hex digits alone, in lower case, so "AB:CD" and "abcd" compare equal.
std::string normalFingerprint(const std::string& text) {
    std::string out;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Tries each address the name resolves to until one connects. The timeout applies per address, so
// several silent ones add up, and the error thrown at the end gives the reason of the last failure
// recorded.
Transport::Transport(const std::string& host, int port, int timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        throw connectionError("cannot find the server " + host + ": " + gai_strerror(rc));
    std::string failure = "no address";
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0)
            continue;
        // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being
        // set up, and the poll below waits for it.
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            failure = strerror(errno);
            close(s);
            continue;
        }
        pollfd p{s, POLLOUT, 0};
        int ready = poll(&p, 1, timeoutMs);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready <= 0) {
            failure = "no answer within " + std::to_string(timeoutMs / 1000) + " s";
            close(s);
            continue;
        }
        // The socket becomes writable after a refused connection too; SO_ERROR tells whether it
        // succeeded.
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error) {
            failure = strerror(error);
            close(s);
            continue;
        }
        fd = s;
    }
    freeaddrinfo(found);
    if (fd < 0)
        throw connectionError("cannot connect to " + host + ":" + service + ": " + failure);
    // Sends small requests at once instead of holding them back to be merged.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Also cleans up after startTls has thrown, since the object is complete by then. SSL_shutdown
// comes first because it still needs the open socket, and SSL_free does not close a descriptor
// given by SSL_set_fd.
Transport::~Transport() {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (ctx)
        SSL_CTX_free(ctx);
    if (fd >= 0)
        close(fd);
}

void Transport::startTls(const std::string& host, const TlsSettings& settings) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        throw connectionError("TLS: " + sslErrorText());
    // Partial writes let SSL_write report what it has sent so far, which writeAll uses to advance.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A given fingerprint replaces the chain check and is compared after the handshake, even when
    // insecure is set too.
    const bool verifyChain = settings.fingerprint.empty() && !settings.insecure;
    if (verifyChain) {
        if (!settings.caFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1)
                throw connectionError("TLS: cannot read the CA file " + settings.caFile);
        } else {
            SSL_CTX_set_default_verify_paths(ctx);
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (verifyChain) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // A chain check alone would accept a valid certificate of any other host. The IP form
        // fails for text that is no address, and the host is then matched as a name.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            SSL_set1_host(ssl, host.c_str());
    }
    for (;;) {
        int rc = SSL_connect(ssl);
        if (rc == 1)
            break;
        int why = SSL_get_error(ssl, rc);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            // TLS may need to read or write at any step, so wait for the direction it asked for.
            // The 15 seconds apply to each wait, not to the whole handshake.
            pollfd p{fd, static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (poll(&p, 1, 15000) <= 0)
                throw connectionError("TLS: the server did not finish the handshake");
            continue;
        }
        // Looked at first because it names the certificate problem, where the error queue gives a
        // more general text.
        long verdict = SSL_get_verify_result(ssl);
        if (verifyChain && verdict != X509_V_OK)
            throw connectionError(
                "TLS: the certificate of " + host + " is not trusted (" +
                X509_verify_cert_error_string(verdict) +
                "); give --ca FILE or --fingerprint SHA256, or --insecure to skip the check");
        throw connectionError("TLS handshake with " + host + " failed: " + sslErrorText());
    }
    if (!settings.fingerprint.empty()) {
        const std::string got = peerFingerprint();
        if (normalFingerprint(got) != normalFingerprint(settings.fingerprint))
            throw connectionError("TLS: the certificate of " + host +
                                  " does not have the expected fingerprint (it has " + got + ")");
    }
}

std::string Transport::peerFingerprint() const {
    if (!ssl)
        return "";
    // This call hands over a reference of our own, hence the X509_free below.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (!certificate)
        return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    X509_free(certificate);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i)
            out += ':';
        // One byte becomes two digits: 0xa7 gives 10, "a", and then 7.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Makes one read of at most 64 KB. False means either nothing to read now or the end; atEnd tells
// them apart.
bool Transport::readOnce() {
    char buffer[65536];
    if (ssl) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) {
            inbound.append(buffer, static_cast<size_t>(n));
            return true;
        }
        int why = SSL_get_error(ssl, n);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)
            return false;
        atEnd = true;
        return false;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        inbound.append(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    atEnd = true;
    return false;
}

bool Transport::fill(int timeoutMs) {
    if (atEnd)
        return false;
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could wait
    // although data is there.
    if (ssl && SSL_pending(ssl) > 0) {
        readOnce();
        return !atEnd;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready > 0) {
        while (readOnce()) {
        }
    }
    // True after a timeout as well, so it does not promise new data. False can come together with
    // last bytes added to inbound.
    return !atEnd;
}

void Transport::writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n;
        bool wantRead = false;
        if (ssl) {
            // SSL_write takes an int, so a large size is passed in pieces of at most 1 MiB.
            int chunk = size > (1 << 20) ? (1 << 20) : static_cast<int>(size);
            int rc = SSL_write(ssl, data, chunk);
            if (rc > 0) {
                n = rc;
            } else {
                int why = SSL_get_error(ssl, rc);
                if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ)
                    throw connectionError("the connection to the server broke");
                wantRead = why == SSL_ERROR_WANT_READ;
                n = 0;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the process by default.
            n = send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    throw connectionError(std::string("the connection to the server broke: ") +
                                          strerror(errno));
                n = 0;
            }
        }
        data += n;
        size -= static_cast<size_t>(n);
        if (size == 0)
            break;
        if (n == 0) {
            // Blocked: take in what the server says meanwhile.
            pollfd p{fd, static_cast<short>(wantRead ? POLLIN : (POLLIN | POLLOUT)), 0};
            // Reading while blocked avoids a deadlock in which both sides wait for the other to
            // read. If TLS itself needs input, POLLOUT is left out, as a writable socket would
            // make this loop spin. The 60 seconds apply to each wait.
            if (poll(&p, 1, 60000) <= 0)
                throw connectionError("the server stopped reading");
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                while (readOnce()) {
                }
                if (atEnd && !(p.revents & POLLOUT))
                    throw connectionError("the server closed the connection");
            }
        }
    }
}
