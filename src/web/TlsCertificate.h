// Which certificate the daemon's TLS uses, for the protocol and for HTTPS.
#pragma once

#include <string>

class Config;

class TlsCertificate {
public:
    // The administrator's ssl.pem beside the configuration when it is there
    // (`besideConfiguration` true), else the file of sslCertificateFile.
    static std::string file(const Config& config, bool& besideConfiguration);
};
