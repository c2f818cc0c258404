// ZipArchiveFuzz.cpp: libFuzzer target for the zip reader: arbitrary bytes are loaded as an archive
// and every member is read with a bounded size; nothing may read outside the input, and a member
// read as success must have exactly its recorded size, and reading it in small steps must give the
// same bytes and the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/ZipArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) return 0;
    CZipMemorySource source(pData, nSize);
    CZipArchive archive;
    if (!archive.Load(&source)) {
        if (!archive.Entries().empty()) std::abort();
        return 0;
    }
    for (const SZipEntry& e : archive.Entries()) {
        std::string s;
        const int32_t nResult = archive.ReadMember(e, s, 1u << 22);
        if (nResult == kZipOk && s.size() != e.nSize) std::abort();
        if (nResult != kZipOk && !s.empty()) std::abort();
        if (e.bSafe && archive.Find(e.sName) == nullptr) std::abort();
        if (e.nSize > (1u << 22)) continue;
        CZipEntryReader reader(archive, e);
        std::string sSteps;
        int32_t nStep = kZipOk;
        while (nStep == kZipOk) {
            uint8_t buffer[7];
            int32_t nGot = 0;
            nStep = reader.Read(buffer, int32_t(sizeof(buffer)), &nGot);
            if (nGot < 0 || nGot > int32_t(sizeof(buffer)) || (nStep != kZipOk && nGot != 0)) std::abort();
            sSteps.append(reinterpret_cast<const char*>(buffer), size_t(nGot));
            if (sSteps.size() > e.nSize) std::abort();
        }
        if ((nStep == kZipEnd) != (nResult == kZipOk)) std::abort();
        if (nResult == kZipOk && sSteps != s) std::abort();
    }
    return 0;
}
