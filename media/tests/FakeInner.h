// FakeInner.h: a scripted inner processor for the filter shell and element tests.
#pragma once
#include "media/IMediaBypassFilter.h"
#include "media/IMediaInnerConfig.h"
#include "media/IMediaInnerPreferred.h"
#include "media/IMediaOutputTypes.h"
#include "media/IMediaRequestTranslator.h"
#include "media/IMediaStateQuery.h"
#include "media/tests/MediaTestSupport.h"

namespace mediatest {

// What a test sets up for the inner processors the factory makes, and what they saw.
struct SInnerScript {
    int32_t nCaps662 = EInnerCaps_Usable;
    bool bAnswers470 = true;
    MediaRect rc{0, 0, 320, 240};
    bool bReady = false;
    int32_t nState = 7;
    int32_t nTranslated = 42;
    std::vector<std::string> log;      // "<kind>.<call>" of every inner processor
    std::vector<int32_t> configs;      // configurations handed to SetConfig
};

class CFakeInner final : public TObject<IMediaInnerPreferred, IMediaInnerConfig, IMediaBypassFilter, IMediaFilter,
                                        IMediaDownstreamLink, IMediaOutputTypes, IMediaFlush, IMediaStateQuery,
                                        IMediaRequestTranslator, CFakeClassInfo> {
public:
    CFakeInner(SInnerScript& rScript, const char* szKind) : m_rScript(rScript), m_sKind(szKind) {}

    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case IID_MediaInnerProcessor: return Iface<IMediaInnerPreferred>();
            case IID_MediaInnerPreferred: return m_sKind == "662" ? Iface<IMediaInnerPreferred>() : nullptr;
            case IID_MediaInnerConfig: return Iface<IMediaInnerConfig>();
            case IID_MediaBypassFilter: return m_rScript.bAnswers470 ? Iface<IMediaBypassFilter>() : nullptr;
            case IID_MediaFilter:
            case IID_MediaSampleSink: return Iface<IMediaFilter>();
            case IID_MediaDownstreamLink: return Iface<IMediaDownstreamLink>();
            case IID_MediaOutputTypes: return Iface<IMediaOutputTypes>();
            case IID_MediaFlush: return Iface<IMediaFlush>();
            case IID_MediaStateQuery: return Iface<IMediaStateQuery>();
            case IID_MediaRequestTranslator: return Iface<IMediaRequestTranslator>();
            case IID_ClassInfo: return Iface<CFakeClassInfo>();
            default: return nullptr;
        }
    }
    // Inner processor.
    int32_t Stop() override { return Log("stop"); }
    int32_t SetDisplayRecord(const ElementDisplayRecord* p) override {
        return Log(p ? "record " + std::to_string(p->nLayoutValue) : std::string("record null"));
    }
    int32_t HandleCommand(int32_t nCommand, int32_t, void*) override {
        Log("command " + std::to_string(nCommand));
        return 100 + nCommand;
    }
    int32_t SetParameter(const int32_t (&rg)[8]) override {
        return Log("parameter " + std::to_string(rg[0]) + (rg[1] == 0 && rg[7] == 0 ? "" : " (dirty)"));
    }
    int32_t Prepare(int32_t, int32_t, void*) override { return Log("prepare"); }
    void GetRectangle(MediaRect& r) override { r = m_rScript.rc; }
    int32_t Update(int32_t, int32_t, void*) override { return Log("update"); }
    int32_t SetFlag(uint8_t n) override { return Log("flag " + std::to_string(n)); }
    bool IsReady() override { return m_rScript.bReady; }
    int32_t SetValue(int32_t n) override { return Log("value " + std::to_string(n)); }
    // Configuration.
    int32_t SetConfig(const int32_t* p) override {
        m_rScript.configs.push_back(p ? *p : -1);
        return Log("config");
    }
    int32_t GetCapabilities() override { return m_rScript.nCaps662; }
    // Filter: samples go on to the downstream it was given.
    int32_t SetInputType(IObject* pType) override {
        m_pType.Assign(pType);
        return Log("type");
    }
    int32_t Receive(const uint8_t* p, int32_t n, Time100ns t, int32_t f) override {
        Log("sample");
        IMediaSampleSink* pDown = QueryAs<IMediaSampleSink>(m_pDown.Get());
        return pDown ? pDown->Receive(p, n, t, f) : XRES_OK;
    }
    void SetBypass(bool) override {}
    bool GetBypass() override { return false; }
    int32_t GetBuffer(IRawBuffer**, int32_t, Time100ns*, int32_t*) override { return Log("buffer") - 2; }
    int32_t Control(int32_t, void*) override { return Log("control") + 3; }
    int32_t SetDownstream(IObject* p) override {
        m_pDown.Assign(p);
        return Log("downstream");
    }
    void GetOutputType(IObject** ppOut) override { *ppOut = TRef<IObject>(m_pType).Detach(); }
    int32_t CheckOutputType(IObject*) override { return 9; }
    void GetOutputTypes(IOrlimSmartArray** ppOut) override { *ppOut = nullptr; }
    int32_t Flush() override { return Log("flush"); }
    int32_t QueryState() override { return m_rScript.nState; }
    int32_t TranslateRequest(int32_t* pn, int32_t nRequest) override {
        Log("translate " + std::to_string(nRequest));
        *pn = m_rScript.nTranslated;
        return XRES_OK;
    }

private:
    int32_t Log(const std::string& s) {
        m_rScript.log.push_back(m_sKind + "." + s);
        return XRES_OK;
    }
    SInnerScript& m_rScript;
    std::string m_sKind;
    TRef<IObject> m_pType;
    TRef<IObject> m_pDown;
};

// Makes the factory hand out fake inner processors for 662 and (or) 612.
inline void FakeInners(CMediaKernelScope& k, SInnerScript& rScript, bool b662, bool b612) {
    if (b662) k.Fake(IID_MediaInnerPreferred, [&rScript] { return static_cast<IMediaInnerPreferred*>(new CFakeInner(rScript, "662")); });
    if (b612) k.Fake(IID_MediaInnerProcessor, [&rScript] { return static_cast<IMediaInnerPreferred*>(new CFakeInner(rScript, "612")); });
}

inline int CountLog(const SInnerScript& s, const std::string& sEntry) {
    int n = 0;
    for (const std::string& e : s.log) n += e == sEntry;
    return n;
}

}  // namespace mediatest
