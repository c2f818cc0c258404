// CommandPaths.h: the text rules of the XML commands: where a command's path lands, how an
// "execute" text splits, service display names, package-folder words, self-update renames and the
// service command line. Pure functions over UTF-16 text: no kernel, no file system (the one probe
// of the file system is a callback), so they are tested by tables and fuzzed directly.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace commandpaths {

// The commands' private folder under the temporary folder ("run" programs, staged archives) is
// named this, the owning process and a unique part (OwnedFolderPrefix, files/TempFS.h), so that
// the next start removes the folder of an agent that was killed.
inline constexpr char kCommandsFolderKind[] = "quenfold-commands-";

// Where a command's path lands. sExecutableFolder ends with '/'.
//  - "bin" at the start is dropped; "ads" at the start is dropped and the base becomes the ads
//    folder, dropping a following ads-folder prefix of either machine family too. What follows
//    either prefix is below the base ("bin/x" is the executable folder's x, never "/x").
//  - Whether the path is absolute is decided on the text as sent: more than one character and a
//    leading '/' (a leading '\' is relative, as it always was for these commands); then every '\'
//    reads as '/'. An absolute path is returned as it is.
//  - A relative path is appended to the base (leading separators dropped); no path gives the base.
// Refused (nullopt): a drive-letter path ("C:..."), a relative path with a ".." segment, any NUL.
std::optional<std::u16string> MapCommandPath(std::u16string_view sPath, std::u16string_view sExecutableFolder);

// An "execute" text split into program and parameters: a leading '"' takes the program up to the
// next '"' and the parameters are everything after it (the blank after the quote stays); without a
// closing quote the whole text is the program. Otherwise the program ends at the first blank; a
// text without one, or with one at its very start, is all program. No parameters: empty.
struct SExecuteParts {
    std::u16string sProgram;
    std::u16string sParameters;
};
SExecuteParts SplitExecuteText(std::u16string_view sText);

// "OrlimTV " + name when the name holds a lower-case letter a-z, else the name.
std::u16string ServiceDisplayName(std::u16string_view sName);

// The text after the last '\' or '/'; a single trailing separator is ignored.
std::u16string GetLastPathElement(std::u16string_view sPath);

// True for a name usable as one folder or file name below a folder of ours: not empty, not "." or
// "..", no separator, no NUL, no ':' (a drive). Service names, package names and "run" sources
// must pass it, since they become path elements.
bool IsPlainName(std::u16string_view sName);

// "clear all": whether the package folder named sElement is one of the platform's (a dot after
// its first character, or a name that begins with one of the clearable words, ignoring case).
bool IsClearablePackage(std::u16string_view sElement);
// service:uninstall: whether the service's package folder goes with it.
bool UninstallClearsPackage(std::u16string_view sServiceName);

// Self-update renames: a name ending (ignoring case) in "win32.exe", "win32.map", "lin64.exe" or
// "lin64.map" loses those five letters; one ending in the 64-bit transcoder's base name with a
// 3-letter ".exe"/".map" extension gets the 64-bit streamer's base name. Others stay.
std::u16string MapInstalledName(std::u16string_view sName);

// The program a service runs: base = sExecutableFolder + source ("streamer" aliased). The first
// existing of base + "Lin64.exe", base + "Win64.exe" (64-bit machines only), base + ".exe",
// base + "Win32.exe" picks the build; none keeps base + ".exe". The line is
//   "<program>" [<text> ]"--settings=<package folder>"
// nullopt when the source is not a relative path of plain names (it would run a program from
// elsewhere). pfnExists is asked with full paths.
std::optional<std::u16string> BuildServiceCommandLine(std::u16string_view sExecutableFolder,
                                                      std::u16string_view sSource, std::u16string_view sText,
                                                      std::u16string_view sPackageFolder, bool b64Bit,
                                                      const std::function<bool(const std::u16string&)>& pfnExists);

// The first line of a command answer another agent sent (UTF-8 bytes): the bytes before the first
// '\r' or '\n', at most kMaxAnswerLine of them (a longer line is cut).
constexpr size_t kMaxAnswerLine = 256;
std::string FirstAnswerLine(std::string_view sAnswer);
// True for the answer line of an upload that installed its archive: "upload", optionally a blank
// and a name, then " - ok".
bool IsUploadDone(std::string_view sLine);

}  // namespace commandpaths
