// SmallVolume.h: a small tmpfs mounted over a folder for a test's life, so that writes can run a
// volume out of space without touching any real disk.
#pragma once
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

// Mounting needs root (or the capability to mount); where it cannot, IsMounted is false and Why
// says why, for the test to skip with.
class CSmallVolume {
public:
    CSmallVolume(const std::string& sDir, int32_t nMiB) : m_sDir(sDir) {
        std::filesystem::create_directories(sDir);
        if (::geteuid() != 0) {
            m_sWhy = "mounting a tmpfs needs root";
            return;
        }
        const std::string sMount = "mount -t tmpfs -o size=" + std::to_string(nMiB) + "m tmpfs '" + sDir + "' 2>&1";
        m_bMounted = std::system(sMount.c_str()) == 0;
        if (!m_bMounted) m_sWhy = "mount -t tmpfs failed here (no capability to mount)";
    }
    ~CSmallVolume() {
        if (m_bMounted) (void)std::system(("umount -l '" + m_sDir + "'").c_str());
    }
    CSmallVolume(const CSmallVolume&) = delete;
    CSmallVolume& operator=(const CSmallVolume&) = delete;
    bool IsMounted() const { return m_bMounted; }
    const std::string& Why() const { return m_sWhy; }
    int64_t FreeBytes() const {
        struct statvfs st {};
        return ::statvfs(m_sDir.c_str(), &st) == 0 ? int64_t(st.f_bavail) * int64_t(st.f_frsize) : -1;
    }

private:
    std::string m_sDir;
    std::string m_sWhy;
    bool m_bMounted = false;
};
