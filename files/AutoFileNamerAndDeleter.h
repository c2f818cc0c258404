// AutoFileNamerAndDeleter.h: CAutoFileNamerAndDeleter (117, "AutoFileNamerAndDeleter").
#pragma once
#include <string>
#include <vector>

#include "files/IAutoFileNamerAndDeleter.h"
#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// A new object per request. It keeps the date-time service and the facade it was made with and no
// other state, so it takes no lock.
class CAutoFileNamerAndDeleter final
    : public TObject<IAutoFileNamerAndDeleter, TClassInfo<IID_AutoFileNamerAndDeleter, 0, 382>> {
public:
    CAutoFileNamerAndDeleter() noexcept;

    // 117 and 1 with IAutoFileNamerAndDeleter; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    void SanitizeName(IWideString** ppOut, IWideString* pName) override;
    void ReplaceStamp(IWideString** ppOut, IWideString* pText, IWideString* pPattern, int32_t nKind,
                      int64_t nTime) override;
    void MakeName(IWideString** ppOut, IWideString* pTemplate, int64_t nTime) override;
    uint32_t DeleteOlderThan(IWideString* pPath, int64_t nMaxAge, IWideString* pPrefix, int32_t nKind,
                             IWideString* pKeep) override;
    uint32_t DeleteOlderThanIn(IWideString* pPath, int64_t nMinFreeBytes, IWideString* pPrefix, int32_t nKind,
                               IWideString* pKeep) override;
    uint32_t DeleteOldest(IWideString* pPath, int64_t nMaxAge, int64_t nMinFreeBytes) override;
    uint32_t DeleteOldestRecursive(IWideString* pFolder, int64_t nMaxAge, int64_t nMinFreeBytes) override;

    // The Unix time of a stamp of the kind at nPos of the text; 0 when there is none.
    int64_t ReadStamp(const std::u16string& sText, size_t nPos, int32_t nKind) noexcept;
    // The stamp of the kind for nTime (negative: now, local); empty for an unknown kind.
    std::u16string MakeStamp(int32_t nKind, int64_t nTime);

private:
    struct SStampedFile {
        int64_t nTime;
        std::u16string sPath;
    };
    // The files of the folder with a readable stamp at nPos, except sKeep.
    bool ListStamped(const std::u16string& sFolder, size_t nPos, int32_t nKind, std::vector<SStampedFile>& rOut);
    // Steps 1 to 3 shared by the two stamp deleters: the folder of the path and the stamp position;
    // false when nothing is to be done.
    bool Locate(IWideString* pPath, IWideString* pPrefix, std::u16string& rFolder, size_t& rPos);
    // Deletes by age and free space among the candidates, then removes empty folders.
    uint32_t DeleteCore(const std::u16string& sFolder, const std::vector<std::u16string>& candidates, int64_t nMaxAge,
                        int64_t nMinFreeBytes);
    // Lists the folder (ending with its separator): files into rFiles and, when bRecurse, the files
    // below its real sub-folders (symbolic links are never entered).
    void CollectFiles(const std::u16string& sFolder, bool bRecurse, std::vector<std::u16string>& rFiles,
                      std::vector<std::u16string>* pFolders);
    int64_t FreeSpace(const std::u16string& sFolder) noexcept;
    bool Delete(const std::u16string& sPath) noexcept;
    int64_t NowMs() noexcept;

    TRef<ISystemDateTime> m_pDateTime;
    TRef<IFileSystem> m_pFileSystem;
};

// Binds CAutoFileNamerAndDeleter (117).
void RegisterAutoFileNamerAndDeleterClass() noexcept;
