// RaidenFS.cpp: COrlimRaidenFS and its writer, which stores the cipher text when committed.
#include "http/RaidenFS.h"

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "http/HttpCryptors.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {

// The open mode of the stored file: created or emptied, others may read while it is written.
constexpr uint32_t kStoreMode = 6;

std::u16string Plain(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

TRef<IWideString> Text(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}

// One line to the main log unless it is quiet (or there is none).
void LogLine(const std::u16string& line) {
    IOrlimServices* pServices = g_pServices;
    if (!pServices) return;
    TRef<IMPLogger> pLog = TRef<IMPLogger>::Adopt(static_cast<IMPLogger*>(pServices->CreateInstance(IID_MPLogger)));
    if (!pLog || pLog->IsQuiet()) return;
    (void)pLog->WriteLine(Text(line).Get());  // the log has no caller to report to
}

// The key text's bytes in the ANSI code page; null when they cannot be had or are too few for the
// cipher (which would refuse them, and then neither read nor write anything).
TRef<IOrlimDataBuffer> KeyBytes(const std::u16string& key) {
    TRef<IOrlimDataBuffer> p;
    TRef<INarrowString> pBytes;
    WideToNarrowString(pBytes, key.data(), 0, int32_t(key.size()));
    if (!pBytes || pBytes->m_nLength < COrlimHTTPCryptorRaiden::kMinKeySize) return p;
    MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(pBytes->m_pChars), pBytes->m_nLength});
    return p;
}

TRef<IOrlimHTTPCryptor> RaidenKeyedWith(IOrlimDataBuffer* pKey) {
    TRef<IOrlimHTTPCryptor> pCryptor;
    TRef<IClassInfo> pInfo;
    if (g_pServices) g_pServices->CreateInstanceByName(pInfo.Receive(), IID_HttpCryptor, "OrlimHTTPCryptorRaiden", 0);
    pCryptor = QueryRef<IOrlimHTTPCryptor>(pInfo.Get());
    if (pCryptor && pCryptor->SetKey(pKey) < 0) pCryptor = nullptr;
    return pCryptor;
}

TRef<IFileSystem> Facade() {
    TRef<IFileSystem> p;
    (void)CreateInstanceById(p);
    return p;
}

// Collects what is written and stores its cipher text as the whole file at the stored name. The
// file is written by Flush, whose result tells the caller whether it was stored, and on the last
// release when nothing was written since the last Flush (that result has no caller left, so a
// failure there is only logged). One caller per writer: it takes no lock.
class CRaidenFileWriter final : public TObject<IFlushableDestStream, IFlushable> {
public:
    CRaidenFileWriter(std::u16string storedName, TRef<IOrlimDataBuffer> pKey) noexcept
        : m_StoredName(std::move(storedName)), m_pKey(std::move(pKey)) {}

    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_DestStream:
            case IID_FlushableDestStream:
            case IID_Object:
                return Iface<IFlushableDestStream>();
            case IID_Flushable:
                return Iface<IFlushable>();
            default:
                return nullptr;
        }
    }

    // Appends the bytes. XRES_OK; XRES_INVALIDARG for null data with a positive size or a negative
    // size; XRES_FAIL when memory ran out.
    int32_t Write(const void* pData, int32_t nSize) override {
        if (nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
        if (!m_pCollected) {
            MakeDataBuffer(m_pCollected.Receive(), SConstByteSpan{nullptr, 0});
            if (!m_pCollected) return XRES_FAIL;
        }
        IDestStream* pDest = QueryAs<IDestStream>(m_pCollected.Get());
        if (!pDest) return XRES_FAIL;
        const int32_t nResult = pDest->Write(pData, nSize);
        if (nResult < 0) return nResult;
        m_bCommitted = false;
        return XRES_OK;
    }

    // Stores the file now. XRES_OK; XRES_FAIL when the cipher, the file or the write fails (the
    // collected bytes stay, so a later Flush can try again).
    int32_t Flush() override {
        const int32_t nResult = Commit();
        if (nResult >= 0) m_bCommitted = true;
        return nResult;
    }

private:
    ~CRaidenFileWriter() override {
        if (m_bCommitted) return;
        if (Commit() < 0) LogLine(u"CRaidenFileWriter::Commit - writing failed: " + m_StoredName);
    }

    int32_t Commit() {
        TRef<IOrlimHTTPCryptor> pCryptor = RaidenKeyedWith(m_pKey.Get());
        if (!pCryptor) return XRES_FAIL;
        SConstByteSpan content{nullptr, 0};
        if (m_pCollected) m_pCollected->GetConstSpan(&content);
        TRef<IOrlimDataBuffer> pCipher;
        MakeDataBuffer(pCipher.Receive(), content);  // the collected bytes stay for a retry
        if (!pCipher || pCryptor->Encrypt(pCipher) < 0 || !pCipher) return XRES_FAIL;
        TRef<IFileSystem> pFacade = Facade();
        IFileSystemWrite* pWriter = pFacade ? pFacade->Writer() : nullptr;
        if (!pWriter) return XRES_FAIL;
        TRef<IDestStream> pFile;
        pWriter->OpenWrite(pFile.Receive(), Text(m_StoredName).Get(), kStoreMode);
        if (!pFile) return XRES_FAIL;
        int32_t nResult = pFile->Write(pCipher->GetDataConst(), pCipher->GetSize());
        if (nResult < 0) return nResult;
        if (IFlushable* pFlush = QueryAs<IFlushable>(pFile.Get())) {
            nResult = pFlush->Flush();
            if (nResult < 0) return nResult;
        }
        return XRES_OK;
    }

    const std::u16string m_StoredName;
    TRef<IOrlimDataBuffer> m_pKey;        // the key bytes, 16 or more
    TRef<IOrlimDataBuffer> m_pCollected;  // the content so far; null until the first write
    bool m_bCommitted = false;            // true when the file holds everything written
};

}  // namespace

bool IsRaidenFileURL(const std::u16string& url) {
    const size_t nSplit = url.rfind(u"::");
    if (nSplit == std::u16string::npos || nSplit < 2) return false;
    const std::u16string file = url.substr(0, nSplit);
    const size_t nDot = file.rfind(u'.');
    return nDot != std::u16string::npos && file.compare(nDot, 4, u".rdn") == 0;
}

bool SplitRaidenFileURL(const std::u16string& url, std::u16string& rStoredName, std::u16string& rKey) {
    rStoredName.clear();
    rKey.clear();
    const size_t nColon = url.rfind(u':');
    if (nColon == std::u16string::npos || nColon == 0 || url[nColon - 1] != u':') return false;
    rStoredName = url.substr(0, nColon - 1);
    rKey = url.substr(nColon + 1);
    const size_t nKeyDot = rKey.find(u'.');
    if (nKeyDot != std::u16string::npos) rKey.resize(nKeyDot);
    const size_t nDot = rStoredName.rfind(u'.');
    if (nDot != std::u16string::npos && rStoredName.compare(nDot, 5, u".rdn!") == 0) rStoredName.resize(nDot);
    return true;
}

IObject* COrlimRaidenFS::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystemDriver:
        case IID_Object:
            return Iface<IFileSystemDriver>();
        case IID_FileSystemRead:
            return Iface<IFileSystemRead>();
        case IID_FileSystemWrite:
            return Iface<IFileSystemWrite>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimRaidenFS::Accept(IWideString* pPath) {
    if (!pPath) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    return IsRaidenFileURL(Plain(pPath)) ? XRES_OK : XRES_FAIL;
}

void COrlimRaidenFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t) {
    if (!ppOut) return;
    *ppOut = nullptr;
    const std::u16string url = Plain(pPath);
    TRef<IOrlimDataBuffer> pResult;
    std::u16string storedName;
    std::u16string key;
    if (pPath && SplitRaidenFileURL(url, storedName, key)) {
        TRef<IOrlimDataBuffer> pKey = KeyBytes(key);
        TRef<IOrlimHTTPCryptor> pCryptor = pKey ? RaidenKeyedWith(pKey.Get()) : TRef<IOrlimHTTPCryptor>();
        TRef<IFileSystem> pFacade = Facade();
        TRef<ISourceStream> pFile;
        if (pCryptor && pFacade) pFacade->OpenRead(pFile.Receive(), Text(storedName).Get(), 0);
        TRef<IOrlimDataBuffer> pBuffer;
        if (pFile) MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{nullptr, 0});
        if (pBuffer && pBuffer->FillFromStream(pFile, -1, -1) >= 0 && pCryptor->Decrypt(pBuffer) >= 0) {
            pResult = std::move(pBuffer);
        }
    }
    LogLine(u"COrlimRaidenFS::CreateReader: " + url + (pResult ? u" - ok" : u" - fail"));
    *ppOut = pResult.Detach();
}

void COrlimRaidenFS::OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t) {
    if (!ppOut) return;
    *ppOut = nullptr;
    std::u16string storedName;
    std::u16string key;
    if (!pPath || !SplitRaidenFileURL(Plain(pPath), storedName, key)) return;
    TRef<IOrlimDataBuffer> pKey = KeyBytes(key);
    if (!pKey) return;
    CRaidenFileWriter* pWriter = new (std::nothrow) CRaidenFileWriter(std::move(storedName), std::move(pKey));
    if (!pWriter) return;
    TRef<IDestStream> pResult(static_cast<IFlushableDestStream*>(pWriter));
    *ppOut = pResult.Detach();
}
