// ProgramFileMode.h: the permission bits of files the agent installs or writes to run: programs get
// their execute bits, files it runs itself are its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Results besides the XRES_ codes.
enum : int32_t {
    EProgramFileMode_NotAProgram = 1,  // the file was left as it was
};

// Sets the execute bit beside every read bit of a regular file that starts like a program (an ELF
// header or "#!"), so an installed program runs as the archive meant it to. A symbolic link is
// never followed and never changed. XRES_OK when the file is (now) executable;
// EProgramFileMode_NotAProgram for any other file; XRES_NOTFOUND for a missing path; XRES_FAIL when
// it cannot be read or changed.
[[nodiscard]] int32_t MarkExecutableIfProgram(const char* pszPath) noexcept;

// Makes a regular file readable, writable and executable by its owner only (0700). XRES_OK;
// XRES_NOTFOUND; XRES_FAIL.
[[nodiscard]] int32_t MakeOwnerOnlyExecutable(const char* pszPath) noexcept;

// Makes a new folder for this user only (0700) inside pszParent, named pszPrefix followed by six
// random characters; it is created exclusively, so nothing that stood at the name is reused.
// XRES_OK with its path (without a closing '/') in rOut; XRES_FAIL.
[[nodiscard]] int32_t MakePrivateFolder(const char* pszParent, const char* pszPrefix, std::string& rOut) noexcept;

// True when the path names (without following a link) a folder of this user that nobody else may
// enter or change.
[[nodiscard]] bool IsPrivateFolder(const char* pszPath) noexcept;

// Writes the bytes into a new file readable, writable and executable by its owner only (0700).
// Whatever stands at the name first (a file or a symbolic link) is removed, never followed, and the
// file is then created exclusively. XRES_OK; XRES_FAIL (nothing is left at the name).
[[nodiscard]] int32_t WriteNewOwnerOnlyProgram(const char* pszPath, const void* pBytes, size_t nSize) noexcept;
