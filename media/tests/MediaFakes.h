// MediaFakes.h: a kernel whose class factory hands out fakes for the media services that have no
// class in the program, the fakes themselves, and a recording sink filter (for the media tests and
// the media benchmark).
#pragma once
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IWideString.h"
#include "kernel/ClassFactory.h"
#include "kernel/ClassRegistry.h"
#include "kernel/ICachingClassFactory.h"
#include "kernel/IClassInfo.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/KernelBuiltins.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "media/IMediaDownstreamLink.h"
#include "media/IMediaFilter.h"
#include "media/IMediaFlush.h"
#include "media/IMediaTypeFactory.h"
#include "media/IMediaTypeHolder.h"
#include "system/IMediaTypeConverter.h"
#include "system/IMediaTypeFormatter.h"

namespace mediatest {

// Builds a fake for an id the class table has no class for.
using FakeMaker = std::function<IObject*()>;

// The class information every fake answers, so the class factory's creation path takes it.
class CFakeClassInfo : public IClassInfo {
public:
    int32_t GetImplementationNumber() override { return 0; }
    const char* GetClassName() override { return "MediaTestFake"; }
    InterfaceId GetCreationId() override { return 0; }
};

// The factory set in front of the class table: ids with a maker get a fake, every other request
// goes to the program's class factory.
class CFakeFactory final : public TObject<IClassFactory> {
public:
    CFakeFactory() : m_pTable(MakeObject<CClassFactory, IClassFactory>()) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_ClassFactory ? Iface<IClassFactory>() : nullptr;
    }
    int32_t GetCount() override { return m_pTable->GetCount(); }
    InterfaceId GetCreationIdAt(int32_t nIndex) override { return m_pTable->GetCreationIdAt(nIndex); }
    int32_t GetKindCount(InterfaceId nId) override {
        return m_Makers.count(nId) ? 1 : m_pTable->GetKindCount(nId);
    }
    IClassInfo* Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) override {
        auto it = m_Makers.find(nId);
        if (it == m_Makers.end()) return m_pTable->Create(ppOut, nId, nKind);
        ++m_Created[nId];
        IClassInfo* pInfo = nullptr;
        if (IObject* p = it->second()) {
            pInfo = QueryAs<IClassInfo>(p);
            if (pInfo) pInfo->AddRef();
            p->AddRef();
            p->Release();  // a fake without class information goes away here
        }
        if (ppOut) *ppOut = pInfo;
        return pInfo;
    }
    int32_t Refresh() override { return 0; }

    std::map<InterfaceId, FakeMaker> m_Makers;
    std::map<InterfaceId, int> m_Created;

private:
    TRef<IClassFactory> m_pTable;
};

// The caching factory the kernel builds at Init, caught on its way so the test can put its fake
// factory behind it.
inline TRef<ICachingClassFactory>& CaughtCachingFactory() {
    static TRef<ICachingClassFactory> s_p;
    return s_p;
}
inline PfnCreateBuiltin& RealCachingFactoryBuilder() {
    static PfnCreateBuiltin s_pfn = nullptr;
    return s_pfn;
}
inline IObject* CatchCachingFactory() {
    IObject* p = RealCachingFactoryBuilder() ? RealCachingFactoryBuilder()() : nullptr;
    CaughtCachingFactory() = QueryRef<ICachingClassFactory>(p);
    return p;
}

// A kernel whose creation requests pass the fake factory first. Tests add makers with Fake().
class CMediaKernelScope {
public:
    CMediaKernelScope() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        RealCachingFactoryBuilder() = FindKernelBuiltin(EKernelBuiltin_CachingFactory);
        BindKernelBuiltin(EKernelBuiltin_CachingFactory, CatchCachingFactory);
        m_pSaved = g_pServices;
        g_pServices = &m_Services;
        m_Services.Init();
        BindKernelBuiltin(EKernelBuiltin_CachingFactory, RealCachingFactoryBuilder());
        m_pFakes = TRef<CFakeFactory>(new CFakeFactory);
        if (CaughtCachingFactory()) (void)CaughtCachingFactory()->SetInnerFactory(m_pFakes.Get());
    }
    ~CMediaKernelScope() {
        m_pFakes.Reset();
        CaughtCachingFactory().Reset();
        (void)m_Services.Shutdown(nullptr, 0);
        g_pServices = m_pSaved;
    }
    CMediaKernelScope(const CMediaKernelScope&) = delete;
    CMediaKernelScope& operator=(const CMediaKernelScope&) = delete;

    void Fake(InterfaceId nId, FakeMaker maker) { m_pFakes->m_Makers[nId] = std::move(maker); }
    int Created(InterfaceId nId) { return m_pFakes->m_Created[nId]; }
    COrlimServices& Services() { return m_Services; }
    void Advance(Time100ns t) {
        IGlobalTimer* pTimer = m_Services.GetGlobalTimer();
        pTimer->SetTime(pTimer->GetTime() + t);
    }

private:
    COrlimServices m_Services;
    IOrlimServices* m_pSaved = nullptr;
    TRef<CFakeFactory> m_pFakes;
};

// A media-type object with a format record of any shape; it is its own holder (GetTypeObject).
class CFakeMediaType final : public TObject<IMediaTypeObject, IMediaTypeHolder, CFakeClassInfo> {
public:
    CFakeMediaType(const void* pFormat, size_t nBytes) : m_Format((const uint8_t*)pFormat, (const uint8_t*)pFormat + nBytes) {}
    template <class T>
    static TRef<IMediaTypeObject> Make(const T& format) {
        return TRef<IMediaTypeObject>(new CFakeMediaType(&format, sizeof(T)));
    }
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case IID_MediaTypeObject: return Iface<IMediaTypeObject>();
            case IID_MediaTypeHolder: return Iface<IMediaTypeHolder>();
            case IID_ClassInfo: return Iface<CFakeClassInfo>();
            default: return nullptr;
        }
    }
    const void* GetFormat() override { return m_Format.empty() ? nullptr : m_Format.data(); }
    void GetTypeObject(IMediaTypeObject** ppOut) override {
        static_cast<IMediaTypeObject*>(this)->AddRef();
        *ppOut = this;
    }
    std::vector<uint8_t> m_Format;
};

// An AM_MEDIA_TYPE whose format block this object keeps, as a media-type object.
class CFakeAmType final : public TObject<IMediaTypeObject, IMediaTypeHolder, CFakeClassInfo> {
public:
    CFakeAmType(const GUID& major, const GUID& sub, const GUID& format, const void* pBlock, size_t nBytes)
        : m_Block((const uint8_t*)pBlock, (const uint8_t*)pBlock + nBytes) {
        m_Type = MakeMediaType(major, sub, format);
        m_Type.cbFormat = uint32_t(nBytes);
        m_Type.pbFormat = m_Block.empty() ? nullptr : m_Block.data();
    }
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case IID_MediaTypeObject: return Iface<IMediaTypeObject>();
            case IID_MediaTypeHolder: return Iface<IMediaTypeHolder>();
            case IID_ClassInfo: return Iface<CFakeClassInfo>();
            default: return nullptr;
        }
    }
    const void* GetFormat() override { return &m_Type; }
    void GetTypeObject(IMediaTypeObject** ppOut) override {
        static_cast<IMediaTypeObject*>(this)->AddRef();
        *ppOut = this;
    }
    AM_MEDIA_TYPE m_Type{};
    std::vector<uint8_t> m_Block;
};

// The last padded picture size the fake formatter was asked for.
inline MediaSizePair g_LastVideoSize{};

// A media track as the fake formatter places it: its group and second value; a negative group
// stands for a track of no group.
class CFakeTrack final : public TObject<IObject> {
public:
    CFakeTrack(int32_t nGroup, int32_t nValue) : m_nGroup(nGroup), m_nValue(nValue) {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }
    const int32_t m_nGroup;
    const int32_t m_nValue;
};

// The formatter (297): a filter's own IMediaFilter is the filter samples reach it through; audio
// formats are read from the wave block; pictures are planar 4:2:0.
class CFakeFormatter final : public TObject<IMediaTypeFormatter, CFakeClassInfo> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_MediaTypeFormatter) return Iface<IMediaTypeFormatter>();
        return nId == IID_ClassInfo ? Iface<CFakeClassInfo>() : nullptr;
    }
    void FormatMediaType(IWideString** ppOut, IObject*) override { *ppOut = nullptr; }
    void GetFilterOf(IObject** ppOut, IObject* pObject) override {
        *ppOut = TRef<IMediaFilter>(QueryAs<IMediaFilter>(pObject)).Detach();
    }
    int32_t ReadAudioFormat(AudioFormat& rOut, const WAVEFORMATEX* p, int32_t) override {
        if (!p || p->nChannels == 0) return XRES_BADFORMAT;
        rOut = {int32_t(p->nSamplesPerSec), p->wBitsPerSample, p->nChannels, p->nBlockAlign, 7};
        return XRES_OK;
    }
    // Wave subtypes carry their tag in the first word.
    int32_t WaveTagFromSubtype(const GUID& subtype) override { return int32_t(subtype.Data1 & 0xFFFF); }
    int32_t ReadPictureInfo(int32_t, const AM_MEDIA_TYPE* pType, PictureInfo& rOut) override {
        if (!pType || pType->cbFormat < sizeof(PictureInfo)) return XRES_BADFORMAT;
        std::memcpy(&rOut, pType->pbFormat, sizeof(PictureInfo));
        return XRES_OK;
    }
    int32_t MakeVideoFormat(VideoFormat& rOut, MediaSizePair size, MediaSizePair, int32_t, bool) override {
        if (size.nFirst <= 0 || size.nSecond <= 0) return XRES_INVALIDARG;
        g_LastVideoSize = size;
        rOut = {};
        rOut.nKind = 1;
        rOut.nWidth = size.nFirst;
        rOut.nHeight = size.nSecond;
        rOut.nLumaStride = size.nFirst;
        rOut.nChromaStride = size.nFirst / 2;
        rOut.nPlaneSize1 = rOut.nPlaneSize2 = (size.nFirst / 2) * (size.nSecond / 2);
        rOut.nChromaOffset1 = size.nFirst * size.nSecond;
        rOut.nChromaOffset2 = rOut.nChromaOffset1 + rOut.nPlaneSize1;
        rOut.nFrameBytes = rOut.nChromaOffset2 + rOut.nPlaneSize2;
        return XRES_OK;
    }
    int32_t CodecIdFromCompression(uint32_t nCompression) override { return int32_t(nCompression); }
    // Tracks are CFakeTrack objects; anything else, or a negative group, belongs to no group.
    int32_t GetTrackGroup(IObject* pTrack, int32_t* pnGroup, int32_t* pnValue) override {
        auto* p = dynamic_cast<CFakeTrack*>(pTrack);
        if (!p || p->m_nGroup < 0) return XRES_NOTFOUND;
        *pnGroup = p->m_nGroup;
        *pnValue = p->m_nValue;
        return XRES_OK;
    }
};

// The converter (308): a type argument that is a media-type object stands for itself.
class CFakeConverter final : public TObject<IMediaTypeConverter, CFakeClassInfo> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_MediaTypeConverter) return Iface<IMediaTypeConverter>();
        return nId == IID_ClassInfo ? Iface<CFakeClassInfo>() : nullptr;
    }
    void ConvertMediaType(IObject** ppOut, const AM_MEDIA_TYPE*) override { *ppOut = nullptr; }
    void ToTypeObject(IObject** ppOut, IObject* pType) override {
        *ppOut = TRef<IMediaTypeObject>(QueryAs<IMediaTypeObject>(pType)).Detach();
    }
};

// The type factory (298): type arguments that are media-type objects stand for themselves;
// output types carry a copy of the format.
class CFakeTypeFactory final : public TObject<IMediaTypeFactory, CFakeClassInfo> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_MediaTypeFactory) return Iface<IMediaTypeFactory>();
        return nId == IID_ClassInfo ? Iface<CFakeClassInfo>() : nullptr;
    }
    void MakeTypeObject(IMediaTypeObject** ppOut, IObject* pType) override {
        *ppOut = TRef<IMediaTypeObject>(QueryAs<IMediaTypeObject>(pType)).Detach();
    }
    void MakeAudioTypeObject(IMediaTypeObject** ppOut, IObject* pType) override { MakeTypeObject(ppOut, pType); }
    void MakeAudioOutputType(IMediaTypeObject** ppOut, const AudioFormat& r) override {
        *ppOut = CFakeMediaType::Make(r).Detach();
    }
    void MakeVideoOutputType(IMediaTypeObject** ppOut, const VideoFormat& r) override {
        *ppOut = CFakeMediaType::Make(r).Detach();
    }
};

// The three services every filter base asks for.
inline void FakeMediaServices(CMediaKernelScope& k) {
    k.Fake(IID_MediaTypeFormatter, [] { return static_cast<IMediaTypeFormatter*>(new CFakeFormatter); });
    k.Fake(IID_MediaTypeConverter, [] { return static_cast<IMediaTypeConverter*>(new CFakeConverter); });
    k.Fake(IID_MediaTypeFactory, [] { return static_cast<IMediaTypeFactory*>(new CFakeTypeFactory); });
}

// The adapter (323): a filter that forwards everything to the object it was given.
class CFakeAdapter final : public TObject<IMediaFilter, IMediaDownstreamLink, IMediaFlush, CFakeClassInfo> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case IID_MediaDownstreamAdapter:
            case IID_MediaFilter: return Iface<IMediaFilter>();
            case IID_MediaDownstreamLink: return Iface<IMediaDownstreamLink>();
            case IID_MediaFlush: return Iface<IMediaFlush>();
            case IID_ClassInfo: return Iface<CFakeClassInfo>();
            default: return nullptr;
        }
    }
    int32_t SetDownstream(IObject* p) override {
        m_pTarget = QueryRef<IMediaFilter>(p);
        return XRES_OK;
    }
    int32_t SetInputType(IObject* p) override { return m_pTarget ? m_pTarget->SetInputType(p) : XRES_OK; }
    int32_t Receive(const uint8_t* p, int32_t n, Time100ns t, int32_t f) override {
        return m_pTarget ? m_pTarget->Receive(p, n, t, f) : XRES_OK;
    }
    int32_t Stop() override { return m_pTarget ? m_pTarget->Stop() : XRES_OK; }
    int32_t GetBuffer(IRawBuffer** pp, int32_t n, Time100ns* pt, int32_t* pf) override {
        return m_pTarget ? m_pTarget->GetBuffer(pp, n, pt, pf) : XRES_NOTIMPL;
    }
    int32_t Control(int32_t c, void* p) override { return m_pTarget ? m_pTarget->Control(c, p) : XRES_NOTIMPL; }
    int32_t Flush() override {
        IMediaFlush* p = FlushOf(m_pTarget.Get());
        return p ? p->Flush() : XRES_OK;
    }

private:
    TRef<IMediaFilter> m_pTarget;
};

inline void FakeAdapter(CMediaKernelScope& k) {
    k.Fake(IID_MediaDownstreamAdapter, [] { return static_cast<IMediaFilter*>(new CFakeAdapter); });
}

// One call a recording sink saw.
struct SCall {
    std::string sWhat;  // "type", "sample", "stop", "flush", "buffer", "control"
    std::vector<uint8_t> data;
    int32_t nSize = 0;
    Time100ns tTime = 0;
    int32_t nFlags = 0;
    const uint8_t* pData = nullptr;
};

// A buffer of plain memory, for sinks that hand out buffers.
class CPlainBuffer final : public TObject<IRawBuffer> {
public:
    explicit CPlainBuffer(int32_t nSize) : m_Bytes(size_t(nSize > 0 ? nSize : 0)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_RawBuffer ? Iface<IRawBuffer>() : nullptr;
    }
    uint8_t* GetAlignedData() override { return m_Bytes.data(); }
    uint8_t* GetData() override { return m_Bytes.data(); }
    int32_t GetSize() override { return int32_t(m_Bytes.size()); }
    std::vector<uint8_t> m_Bytes;
};

// The end of a chain: records what reaches it; hands out plain buffers when asked, answering the
// flags set in m_nBufferFlags; its Receive answers m_nReceiveResult.
class CRecordingSink final : public TObject<IMediaFilter, IMediaFlush, IMediaDownstreamLink> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case IID_MediaSampleSink:
            case IID_MediaFilter:
            case IID_MediaFilterAlias588: return Iface<IMediaFilter>();
            case IID_MediaFlush: return Iface<IMediaFlush>();
            case IID_MediaDownstreamLink: return Iface<IMediaDownstreamLink>();
            default: return nullptr;
        }
    }
    int32_t SetInputType(IObject* pType) override {
        m_pType.Assign(pType);
        Log("type");
        return m_nTypeResult;
    }
    int32_t Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override {
        SCall c;
        c.sWhat = "sample";
        if (pData && nSize > 0) c.data.assign(pData, pData + nSize);
        c.nSize = nSize;
        c.tTime = tTime;
        c.nFlags = nFlags;
        c.pData = pData;
        m_Calls.push_back(c);
        if (m_pOrder) m_pOrder->push_back(m_sName + ".sample");
        return m_nReceiveResult;
    }
    int32_t Stop() override {
        Log("stop");
        return m_nStopResult;
    }
    int32_t GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns*, int32_t* pnFlags) override {
        Log("buffer");
        if (!m_bOfferBuffers) return XRES_NOTIMPL;
        TRef<CPlainBuffer> p(new CPlainBuffer(nSize));
        m_Buffers.push_back(p);
        if (pnFlags) *pnFlags |= m_nBufferFlags;
        *ppOut = p.Detach();
        return XRES_OK;
    }
    int32_t Control(int32_t, void*) override {
        Log("control");
        return 5;
    }
    int32_t Flush() override {
        Log("flush");
        return XRES_OK;
    }
    int32_t SetDownstream(IObject*) override { return XRES_OK; }

    std::vector<SCall> Samples() const {
        std::vector<SCall> v;
        for (const SCall& c : m_Calls)
            if (c.sWhat == "sample") v.push_back(c);
        return v;
    }
    int Count(const std::string& sWhat) const {
        int n = 0;
        for (const SCall& c : m_Calls) n += c.sWhat == sWhat;
        return n;
    }

    std::vector<SCall> m_Calls;
    std::vector<TRef<CPlainBuffer>> m_Buffers;
    TRef<IObject> m_pType;
    int32_t m_nTypeResult = XRES_OK;
    int32_t m_nReceiveResult = XRES_OK;
    int32_t m_nStopResult = XRES_OK;
    bool m_bOfferBuffers = false;
    int32_t m_nBufferFlags = 0;
    std::string m_sName = "sink";
    std::vector<std::string>* m_pOrder = nullptr;  // a log shared by several sinks, when set

private:
    void Log(const char* szWhat) {
        SCall c;
        c.sWhat = szWhat;
        m_Calls.push_back(c);
        if (m_pOrder) m_pOrder->push_back(m_sName + "." + szWhat);
    }
};

inline std::string Narrow(IWideString* p) {
    std::string s;
    for (int32_t i = 0; p && i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

// A counted reference to an object with several interfaces, kept through interface I, with the
// class pointer at hand for the test's own calls.
template <class C, class I>
class THold {
public:
    THold() = default;
    explicit THold(C* p) : m_pRef(static_cast<I*>(p)), m_p(p) {}
    C* operator->() const { return m_p; }
    C* Get() const { return m_p; }
    I* Iface() const { return m_pRef.Get(); }
    void Reset() {
        m_pRef.Reset();
        m_p = nullptr;
    }

private:
    TRef<I> m_pRef;
    C* m_p = nullptr;
};

inline THold<CRecordingSink, IMediaFilter> MakeSink(const char* szName = "sink") {
    THold<CRecordingSink, IMediaFilter> h(new CRecordingSink);
    h->m_sName = szName;
    return h;
}

}  // namespace mediatest
