// TestCertificate.h: a throw-away self-signed certificate made with the openssl tool, and a scoped
// change of working folder for the tests that read the default certificate files.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "testing/TestTemp.h"

struct STestCertificate {
    std::string certificatePem;
    std::string keyPem;
    std::string folder;  // where the tool wrote them (removed once read)
};

// Enters a folder for the scope of a test (the default certificate files are read from the
// working folder) and goes back at the end.
class CWorkingFolder {
public:
    explicit CWorkingFolder(const std::string& folder) {
        char szOld[4096];
        if (::getcwd(szOld, sizeof(szOld))) m_old = szOld;
        m_bEntered = ::chdir(folder.c_str()) == 0;
    }
    ~CWorkingFolder() {
        if (!m_old.empty()) (void)!::chdir(m_old.c_str());
    }
    CWorkingFolder(const CWorkingFolder&) = delete;
    CWorkingFolder& operator=(const CWorkingFolder&) = delete;
    bool Entered() const { return m_bEntered; }

private:
    std::string m_old;
    bool m_bEntered = false;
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
        r.folder = MakeTestTempFolder("qf_tls_");
        if (r.folder.empty()) return r;
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                    " -subj /CN=localhost -keyout " + r.folder + "/key.pem -out " + r.folder +
                                    "/cert.pem >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            r.certificatePem = ReadWholeFile(r.folder + "/cert.pem");
            r.keyPem = ReadWholeFile(r.folder + "/key.pem");
        }
        // The texts are all the tests need; nothing stays behind.
        (void)std::system(("rm -rf " + r.folder).c_str());
        return r;
    }();
    return c;
}

