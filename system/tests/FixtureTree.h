// FixtureTree.h: a temporary folder tree standing for the machine's /proc, /sys and /etc.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "testing/TestTemp.h"

// Made empty in the temporary folder; removed with everything in it at the end of the test.
class CFixtureTree {
public:
    CFixtureTree() {
        m_sRoot = MakeTestTempFolder("quenfold-sysroot-");
        EXPECT_FALSE(m_sRoot.empty());
        if (m_sRoot.empty()) m_sRoot = "/nonexistent";
    }
    ~CFixtureTree() {
        std::error_code ec;
        std::filesystem::remove_all(m_sRoot, ec);
    }
    CFixtureTree(const CFixtureTree&) = delete;
    CFixtureTree& operator=(const CFixtureTree&) = delete;

    const std::string& Root() const { return m_sRoot; }
    // Writes sText to the file at sPath below the root, making its folders.
    void Write(const std::string& sPath, const std::string& sText) const {
        const std::filesystem::path p = m_sRoot + sPath;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << sText;
    }
    void MakeFolder(const std::string& sPath) const { std::filesystem::create_directories(m_sRoot + sPath); }
    void Link(const std::string& sPath, const std::string& sTarget) const {
        const std::filesystem::path p = m_sRoot + sPath;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(sTarget, p);
    }

private:
    std::string m_sRoot;
};
