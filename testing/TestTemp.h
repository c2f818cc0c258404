// TestTemp.h: where tests put their files: $TMPDIR when set and not empty, else /tmp. ./test and
// tools/sanitize.sh point TMPDIR at a folder of the run's own and remove it at the end; a test still
// removes what it makes, so a run by hand leaves nothing either.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

// The folder of the tests' temporary files, without a trailing '/'.
inline std::string TestTempFolder() {
    const char* psz = std::getenv("TMPDIR");
    std::string s = (psz && *psz) ? psz : "/tmp";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// sName inside TestTempFolder().
inline std::string TestTempPath(const std::string& sName) { return TestTempFolder() + "/" + sName; }

// A new folder TestTempFolder()/<sPrefix>XXXXXX with a unique ending, mode 0700; empty when it
// cannot be made.
inline std::string MakeTestTempFolder(const std::string& sPrefix) {
    std::string s = TestTempPath(sPrefix + "XXXXXX");
    return ::mkdtemp(s.data()) ? s : std::string();
}

// A new empty file TestTempFolder()/<sPrefix>XXXXXX, mode 0600; nFd receives its descriptor, open
// for reading and writing (the caller closes it), -1 with an empty name when it cannot be made.
inline std::string MakeTestTempFile(const std::string& sPrefix, int& nFd) {
    std::string s = TestTempPath(sPrefix + "XXXXXX");
    nFd = ::mkostemp(s.data(), O_CLOEXEC);
    return nFd >= 0 ? s : std::string();
}

// A new file TestTempFolder()/<sPrefix>XXXXXX holding sContent, of the caller's own even when
// several are made at once under one prefix; empty when it cannot be made or written whole.
inline std::string MakeTestTempFileWith(const std::string& sPrefix, const std::string& sContent) {
    int nFd = -1;
    std::string s = MakeTestTempFile(sPrefix, nFd);
    if (nFd < 0) return {};
    size_t nDone = 0;
    while (nDone < sContent.size()) {
        const ssize_t n = ::write(nFd, sContent.data() + nDone, sContent.size() - nDone);
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    ::close(nFd);
    if (nDone == sContent.size()) return s;
    ::unlink(s.c_str());
    return {};
}

// Removes a file, or a folder with everything in it, when it goes out of scope (an empty path:
// nothing). For the temporaries a test makes and must not leave behind whatever way it ends.
class CTestTempRemover {
public:
    explicit CTestTempRemover(std::string sPath = {}) : m_sPath(std::move(sPath)) {}
    ~CTestTempRemover() {
        std::error_code ec;
        if (!m_sPath.empty()) std::filesystem::remove_all(m_sPath, ec);
    }
    CTestTempRemover(const CTestTempRemover&) = delete;
    CTestTempRemover& operator=(const CTestTempRemover&) = delete;

    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
};

// A new folder made by MakeTestTempFolder(sPrefix) for the life of the object, removed with
// everything in it at the end: a fixture's member gives each test a scratch folder of its own.
class CTestTempFolder {
public:
    explicit CTestTempFolder(const std::string& sPrefix) : m_Remover(MakeTestTempFolder(sPrefix)) {}

    // The folder, without a trailing '/'; empty when it could not be made.
    const std::string& Path() const { return m_Remover.Path(); }
    // sName inside the folder.
    std::string File(const std::string& sName) const { return Path() + "/" + sName; }

private:
    CTestTempRemover m_Remover;
};
