/*
 * Makes a short-lived certificate with the openssl program and speaks TLS as a client that accepts
 * only that certificate for localhost. The constructor sets up verification and binds the
 * descriptor, handshake must succeed before send or the reads, and readReply is built on readLine.
 */
#include "TlsClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

std::string opensslProgram() {
    return findProgram("openssl");
}

std::string makeSelfSignedPem(const std::string& pem, const std::string& certificate) {
    TempDir work;
    // The key is left unencrypted so that nothing asks for a passphrase. Without an openssl
    // program the path is "", the exec fails silently and the result is "openssl failed".
    RunResult made = runProgram({opensslProgram(), "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                 "-subj", "/CN=localhost", "-days", "1", "-keyout",
                                 work / "key.pem", "-out", certificate});
    if (made.status != 0)
        return made.err.empty() ? "openssl failed" : made.err;
    writeFile(pem, readFile(certificate) + readFile(work / "key.pem"), 0600);
    return "";
}

TlsClient::TlsClient(int fd, const std::string& trustedCertificate)
    : ctx(SSL_CTX_new(TLS_client_method())) {
    // When the timeout strikes, SSL_read fails and readLine returns false, as at the end of the
    // stream.
    timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    SSL_CTX_load_verify_locations(ctx.get(), trustedCertificate.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    ssl.reset(SSL_new(ctx.get()));
    SSL_set1_host(ssl.get(), "localhost");
    SSL_set_fd(ssl.get(), fd);
}

bool TlsClient::handshake() {
    return SSL_connect(ssl.get()) == 1;
}

void TlsClient::send(const std::string& text) {
    SSL_write(ssl.get(), text.data(), static_cast<int>(text.size()));
}

bool TlsClient::readLine(std::string& line) {
    line.clear();
    char c;
    while (SSL_read(ssl.get(), &c, 1) == 1) {
        if (c == '\n')
            return true;
        line.push_back(c);
    }
    return false;
}

std::vector<std::string> TlsClient::readReply() {
    std::vector<std::string> lines;
    std::string line;
    // An unfinished last line is dropped, because readLine returns false for it.
    while (readLine(line)) {
        lines.push_back(line);
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
            break;
    }
    return lines;
}

}  // namespace testsupport
