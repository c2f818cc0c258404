// TestCertificate.h: a throw-away self-signed certificate made with the openssl tool.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct STestCertificate {
    std::string certificatePem;
    std::string keyPem;
    std::string folder;  // where the tool wrote them (removed once read)
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A self-signed certificate for CN=localhost with its key, made once per test process (an EC key
// keeps it quick). Empty texts when the openssl tool is missing.
inline const STestCertificate& TestCertificate() {
    static const STestCertificate c = [] {
        STestCertificate r;
        char szTemplate[] = "/tmp/qf_tls_XXXXXX";
        const char* pszFolder = ::mkdtemp(szTemplate);
        if (!pszFolder) return r;
        r.folder = pszFolder;
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                    " -subj /CN=localhost -keyout " + r.folder + "/key.pem -out " + r.folder +
                                    "/cert.pem >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            r.certificatePem = ReadWholeFile(r.folder + "/cert.pem");
            r.keyPem = ReadWholeFile(r.folder + "/key.pem");
        }
        // The texts are all the tests need; nothing stays behind in /tmp.
        (void)std::system(("rm -rf " + r.folder).c_str());
        return r;
    }();
    return c;
}

