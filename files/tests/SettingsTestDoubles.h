// SettingsTestDoubles.h: stand-ins for classes of higher libraries that the settings store uses:
// the MD5 hasher (its signs) and a command line given as a list; and the settings tests' byte helpers.
#pragma once
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimMD5.h"
#include "core/IStream.h"
#include "files/tests/FilesFixture.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IClassInfo.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/ObjectBase.h"

// A new buffer holding the bytes of s.
inline TRef<IOrlimDataBuffer> Bytes(const std::string& s) {
    TRef<IOrlimDataBuffer> p;
    MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())});
    return p;
}

// The bytes of a buffer; "<null>" for none.
inline std::string Content(IOrlimDataBuffer* p) {
    if (!p) return "<null>";
    SConstByteSpan span{nullptr, 0};
    p->GetConstSpan(&span);
    return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
}

// An MD5 hasher over OpenSSL, bound under 773 for the files tests (the real one lives in http/).
class CTestMD5 final : public TObject<IOrlimMD5, TClassInfo<IID_OrlimMD5, 0, 752>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_OrlimMD5 || nId == IID_Object) return Iface<IOrlimMD5>();
        return ClassInfoFor(nId);
    }
    int32_t Update(const void* pData, int32_t nLength) override {
        if (nLength > 0) m_sInput.append(static_cast<const char*>(pData), size_t(nLength));
        return XRES_OK;
    }
    int32_t UpdateText(IWideString*, int32_t) override { return XRES_NOTIMPL; }
    int32_t Final(uint8_t* pDigest) override {
        uint8_t digest[16];
        unsigned int nSize = 0;
        EVP_Digest(m_sInput.data(), m_sInput.size(), digest, &nSize, EVP_md5(), nullptr);
        if (pDigest) std::copy(digest, digest + 16, pDigest);
        m_sInput.clear();
        return XRES_OK;
    }
    void FinalHex(IWideString** ppOut) override {
        uint8_t digest[16];
        (void)Final(digest);
        static const char16_t kHex[] = u"0123456789ABCDEF";
        std::u16string s;
        for (uint8_t b : digest) {
            s.push_back(kHex[b >> 4]);
            s.push_back(kHex[b & 15]);
        }
        CWideStringRef r;
        r.Assign(s.data(), int32_t(s.size()));
        *ppOut = r.Detach();
    }
    int32_t FinalToStream(IDestStream* pDest) override {
        uint8_t digest[16];
        (void)Final(digest);
        return pDest ? pDest->Write(digest, 16) : XRES_FAIL;
    }

private:
    std::string m_sInput;
};

inline void BindTestMD5() { BindRegisteredClass(IID_OrlimMD5, 0, ConstructClass<CTestMD5>); }

// A command line holding the given arguments; only the slots the settings store reads work.
class CTestCommandLine final : public TObject<IWinCommandLine> {
public:
    explicit CTestCommandLine(std::vector<std::string> args) : m_Args(std::move(args)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_WinCommandLine || nId == IID_Object) return Iface<IWinCommandLine>();
        return nullptr;
    }
    int32_t Parse(const char16_t*) override { return XRES_NOTIMPL; }
    int32_t SetArgumentsW(int32_t, const char16_t* const*) override { return XRES_NOTIMPL; }
    int32_t SetArgumentsA(int32_t, const char* const*) override { return XRES_NOTIMPL; }
    int32_t GetCount() override { return int32_t(m_Args.size()); }
    void GetArgument(IWideString** ppOut, int32_t nIndex) override {
        *ppOut = nIndex >= 0 && nIndex < GetCount() ? W(m_Args[size_t(nIndex)]).Detach() : nullptr;
    }
    void GetArguments(IOrlimSmartArray** ppOut) override { *ppOut = nullptr; }
    void GetEnvironmentVariable(IWideString** ppOut, IWideString*) override { *ppOut = nullptr; }
    int32_t SetEnvironmentVariable(IWideString*, IWideString*) override { return XRES_NOTIMPL; }
    int32_t Reserved10() override { return XRES_NOTIMPL; }

private:
    std::vector<std::string> m_Args;
};
