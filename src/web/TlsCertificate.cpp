#include "web/TlsCertificate.h"

#include <unistd.h>

#include "config/Config.h"

std::string TlsCertificate::file(const Config& config, bool& besideConfiguration) {
    std::string beside = Config::joinPath(config.configDir.str(), "ssl.pem");
    besideConfiguration = access(beside.c_str(), F_OK) == 0;
    return besideConfiguration ? beside : config.active().sslCertificateFile().str();
}
