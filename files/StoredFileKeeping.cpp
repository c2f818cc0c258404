// StoredFileKeeping.cpp: private copies of unreadable stored files, moving aside what stands at a
// stored name, and NUL characters read as U+0001.
#include "files/StoredFileKeeping.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/IStream.h"
#include "files/IOrlimFileReader.h"
#include "files/IOrlimFileWriter.h"
#include "files/NativePath.h"
#include "files/SafeFileWriter.h"
#include "kernel/DataBufferHelpers.h"

namespace {
std::u16string TextOf(IWideString* p) {
    const CWideStringRef s(p);
    return s.Chars() ? std::u16string(s.Chars(), size_t(s.Length())) : std::u16string();
}

// At most this many copies of unreadable files ("<file>.unreadable", "-2" and on) beside one file.
constexpr int32_t kMaxUnreadableCopies = 20;

CWideStringRef UnreadableName(IWideString* pPath, int32_t n) {
    CWideStringRef sBase, sName;
    CWideStringRef(pPath).ConcatCStr(sBase, u".unreadable");
    if (n == 1) return sBase;
    CWideStringRef sDash;
    sBase.ConcatChar(sDash, u'-');
    ConcatWideStringInt(sName, sDash, n);
    return sName;
}

// The bytes of the one file pUrl, read as a stored file is (never through a link, at most
// kMaxStoredFileBytes); null when it cannot be read so.
TRef<IOrlimDataBuffer> ReadOneFile(IWideString* pUrl, IFileSystem* pFileSystem) {
    TRef<ISourceStream> pSource;
    pFileSystem->OpenRead(pSource.Receive(), pUrl, EFileReadMode_NoFollow);
    TRef<IOrlimDataBuffer> p;
    if (!pSource || !CreateInstanceById(p)) return nullptr;
    if (p->FillFromStream(pSource, -1, int32_t(kMaxStoredFileBytes + 1)) < 0 || p->GetSize() > kMaxStoredFileBytes)
        return nullptr;
    return p;
}

}  // namespace

EEntryKind StoredEntryKind(IFileSystem* pFileSystem, IWideString* pUrl) {
    std::string sPath;
    if (CSafeFileWriter::NativePathOf(pFileSystem, pUrl, sPath)) return CFileSystemCalls::LookAt(sPath.c_str()).eKind;
    TRef<ISourceStream> p;
    if (pFileSystem && pUrl) pFileSystem->OpenRead(p.Receive(), pUrl, 0);
    return p ? EEntryKind::File : EEntryKind::Missing;
}

std::u16string SystemErrorWords(int nError) {
    const std::string s = CFileSystemCalls::ErrorText(nError);
    return TextOf(FromSystemText(s.data(), int32_t(s.size())).Get());
}

CWideStringRef KeepUnreadable(IWideString* pPath, IOrlimDataBuffer* pBytes, uint32_t nMode, IFileSystem* pFileSystem,
                              std::u16string& rWhy) {
    rWhy.clear();
    if (!pPath || !pBytes || !pFileSystem || !pFileSystem->Writer() || !pFileSystem->Manager()) {
        rWhy = u"no copy can be made there";
        return CWideStringRef();
    }
    SConstByteSpan bytes{nullptr, 0};
    pBytes->GetConstSpan(&bytes);
    for (int32_t n = 1; n <= kMaxUnreadableCopies; ++n) {
        const CWideStringRef sName = UnreadableName(pPath, n);
        const EEntryKind eThere = StoredEntryKind(pFileSystem, sName.Get());
        if (eThere == EEntryKind::File) {
            TRef<IOrlimDataBuffer> pThere = ReadOneFile(sName.Get(), pFileSystem);
            SConstByteSpan there{nullptr, 0};
            if (pThere) pThere->GetConstSpan(&there);
            const bool bSame = pThere && there.nSize == bytes.nSize &&
                               (bytes.nSize == 0 || std::memcmp(there.pData, bytes.pData, size_t(bytes.nSize)) == 0);
            if (bSame) {
                // Kept already (an earlier start); a copy an earlier version left readable by
                // others is made private now.
                std::string sThere;
                if (CSafeFileWriter::NativePathOf(pFileSystem, sName.Get(), sThere)) {
                    const SEntryInfo info = CFileSystemCalls::LookAt(sThere.c_str());
                    const uint32_t nPrivate = (nMode ? nMode : 0600) & 0600;
                    if (info.eKind == EEntryKind::File && (info.nMode & ~nPrivate) != 0)
                        (void)CFileSystemCalls::SetPermissions(sThere.c_str(), info.nMode & nPrivate);
                }
                return sName;
            }
            continue;                 // another file's bytes: never written over
        }
        if (eThere != EEntryKind::Missing) continue;  // a link, a folder: left as it is
        const CWideStringRef sTemp = CSafeFileWriter::TemporaryName(sName.Get());
        if (!sTemp) {
            rWhy = u"no name for its copy can be drawn";
            return CWideStringRef();
        }
        bool bMade = false;
        errno = 0;
        int32_t nResult = CSafeFileWriter::DirectWrite(sTemp.Get(), pBytes, pFileSystem->Writer(), true, true, &bMade,
                                                       EFileWriteMode_OwnerOnly);
        int nError = nResult < 0 ? errno : 0;
        std::string sTempPath;
        if (nResult >= 0 && (nMode & 0600) != 0600 &&
            CSafeFileWriter::NativePathOf(pFileSystem, sTemp.Get(), sTempPath)) {
            nResult = CFileSystemCalls::SetPermissions(sTempPath.c_str(), nMode & 0600);
            if (nResult < 0) nError = errno;
        }
        if (nResult >= 0) {
            nResult = pFileSystem->Manager()->Rename(sTemp.Get(), sName.Get());  // never over another file
            if (nResult < 0) nError = errno;
        }
        if (nResult >= 0) {
            std::string sFolder;
            if (CSafeFileWriter::NativeFolderOf(pFileSystem, sName.Get(), sFolder))
                (void)CFileSystemCalls::SyncDirectory(sFolder.c_str());  // the copy is whole already
            return sName;
        }
        if (bMade) (void)pFileSystem->Manager()->Delete(sTemp.Get());
        if (StoredEntryKind(pFileSystem, sName.Get()) != EEntryKind::Missing) continue;  // taken meanwhile
        rWhy = u"its copy " + TextOf(sName.Get()) + u" cannot be written" +
               (nError ? u": " + SystemErrorWords(nError) : u"");
        return CWideStringRef();
    }
    rWhy = u"the names for its copy (" + TextOf(UnreadableName(pPath, 1).Get()) + u" to -20) are all taken";
    return CWideStringRef();
}

CWideStringRef SetAsideStored(IWideString* pName, IFileSystem* pFileSystem, std::u16string& rWhy) {
    rWhy.clear();
    IFileSystemManage* pManager = pFileSystem ? pFileSystem->Manager() : nullptr;
    if (!pName || !pManager) {
        rWhy = u"it cannot be moved here";
        return CWideStringRef();
    }
    for (int32_t n = 1; n <= kMaxUnreadableCopies; ++n) {
        const CWideStringRef sName = UnreadableName(pName, n);
        if (StoredEntryKind(pFileSystem, sName.Get()) != EEntryKind::Missing) continue;
        errno = 0;
        if (pManager->Rename(pName, sName.Get()) >= 0) return sName;  // never over another file
        const int nError = errno;
        if (StoredEntryKind(pFileSystem, sName.Get()) != EEntryKind::Missing) continue;  // taken meanwhile
        rWhy = u"it cannot be renamed to " + TextOf(sName.Get()) + (nError ? u": " + SystemErrorWords(nError) : u"");
        return CWideStringRef();
    }
    rWhy = u"the names to move it to (up to -20) are all taken";
    return CWideStringRef();
}

TRef<IOrlimDataBuffer> NulsMadeVisible(IOrlimDataBuffer* pBytes, int64_t& rnMade) {
    rnMade = 0;
    SConstByteSpan span{nullptr, 0};
    if (pBytes) pBytes->GetConstSpan(&span);
    const uint8_t* b = span.pData;
    const size_t n = size_t(span.nSize);
    if (!b || n < 2) return nullptr;
    auto Starts = [&](std::initializer_list<uint8_t> bytes) {
        size_t i = 0;
        for (uint8_t x : bytes) {
            if (i >= n || b[i] != x) return false;
            ++i;
        }
        return true;
    };
    if (Starts({0xFF, 0xFE, 0, 0}) || Starts({0, 0, 0xFE, 0xFF}) || Starts({'<', 0, 0, 0}) || Starts({0, 0, 0, '<'}))
        return nullptr;  // UTF-32
    const bool bLittle = Starts({0xFF, 0xFE}) || Starts({'<', 0});
    const bool bBig = !bLittle && (Starts({0xFE, 0xFF}) || Starts({0, '<'}));
    try {
        std::string s;
        if (bLittle || bBig) {
            for (size_t i = 0; i + 1 < n; i += 2) {
                if (b[i] != 0 || b[i + 1] != 0) continue;
                if (s.empty()) s.assign(reinterpret_cast<const char*>(b), n);
                s[bLittle ? i : i + 1] = 1;
                ++rnMade;
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                if (b[i] != 0) continue;
                if (s.empty()) s.assign(reinterpret_cast<const char*>(b), n);
                s[i] = 1;
                ++rnMade;
            }
        }
        if (rnMade == 0) return nullptr;
        TRef<IOrlimDataBuffer> pOut;
        MakeDataBuffer(pOut.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())});
        return pOut;
    } catch (...) {
        rnMade = 0;
        return nullptr;  // read as it is
    }
}
