// EmbeddedResources.h: the table of files from the repository's resources/ folder that the build
// compiles into the program (the resource file system serves them).
#pragma once
#include <cstddef>

// One embedded file: its path below resources/ ('/'-separated, as in the repository) and its bytes.
struct SEmbeddedResource {
    const char* pszPath;
    const unsigned char* pData;
    size_t nSize;
};

// The files in path order, then a row of nulls; the generated table defines both.
extern const SEmbeddedResource g_EmbeddedResources[];
extern const size_t g_nEmbeddedResources;
