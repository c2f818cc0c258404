// GraphTestSupport.h: a recording main log, simple filters and text helpers for the capture-graph
// tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/IMPLogger.h"
#include "kernel/StringRef.h"
#include "files/FilesRegistration.h"
#include "kernel/tests/KernelFixture.h"
#include "system/DShowHelper.h"
#include "system/FilterGraph.h"
#include "system/GraphClasses.h"
#include "system/GraphFilter.h"
#include "system/GraphWalk.h"
#include "system/IEnumFilters.h"
#include "system/SystemRegistration.h"
#include "system/tests/RecordingMainLog.h"
#include "testing/TestTemp.h"

namespace graphtest {

using systemtest::CRecordingLog;
using systemtest::g_Lines;

inline std::string Text(IWideString* p) {
    std::string s;
    for (int32_t i = 0; p && i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline TRef<IWideString> WideString(const std::string& s) {
    TRef<IWideString> p;
    const std::u16string w = Wide(s);
    MakeWideStringFromChars(p, w.data(), int32_t(w.size()));
    return p;
}

inline const AM_MEDIA_TYPE kVideo = MakeMediaType(MEDIATYPE_Video, GUID_NULL, GUID_NULL);
inline const AM_MEDIA_TYPE kAudio = MakeMediaType(MEDIATYPE_Audio, GUID_NULL, GUID_NULL);
inline const AM_MEDIA_TYPE kText = MakeMediaType(MEDIATYPE_Text, GUID_NULL, GUID_NULL);
// Compressed DVD video: only a decoder takes it.
inline const AM_MEDIA_TYPE kMpeg2 = MakeMediaType(MEDIATYPE_DVD_ENCRYPTED_PACK, MEDIASUBTYPE_MPEG2_VIDEO, GUID_NULL);
inline const GUID kFakeClsid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

struct SPin {
    PIN_DIRECTION dir;
    const char* szName;
    std::vector<AM_MEDIA_TYPE> offered;
    std::vector<AM_MEDIA_TYPE> accepted;
};

inline TRef<IBaseFilter> MakeFilter(const std::vector<SPin>& pins, const GUID& clsid = kFakeClsid) {
    auto* pFilter = new CGraphFilter(clsid);
    TRef<IBaseFilter> p(pFilter);
    for (const SPin& pin : pins) {
        const std::u16string name = Wide(pin.szName);
        EXPECT_EQ(S_OK, pFilter->AddPin(pin.dir, name.c_str(), pin.offered, pin.accepted));
    }
    return p;
}

// A source of one type, a decoder from MPEG-2 to video, sinks of one type.
inline TRef<IBaseFilter> MakeSource(const AM_MEDIA_TYPE& type) { return MakeFilter({{PINDIR_OUTPUT, "Out", {type}, {}}}); }
inline TRef<IBaseFilter> MakeDecoder() {
    return MakeFilter({{PINDIR_INPUT, "In", {}, {kMpeg2}}, {PINDIR_OUTPUT, "Out", {kVideo}, {}}});
}
inline TRef<IBaseFilter> MakeSink(const AM_MEDIA_TYPE& accepted) { return MakeFilter({{PINDIR_INPUT, "In", {}, {accepted}}}); }

inline TRef<IGraphBuilder> MakeGraph() {
    TRef<IGraphBuilder> pGraph;
    EXPECT_EQ(S_OK, GraphCreateInstance(CLSID_FilterGraph, CLSCTX_INPROC_SERVER, pGraph));
    return pGraph;
}

inline TRef<IPin> Pin(IBaseFilter* pFilter, PIN_DIRECTION dir, int32_t nIndex = 0) {
    std::vector<TRef<IPin>> pins = PinsOf(pFilter, dir);
    return nIndex < int32_t(pins.size()) ? pins[size_t(nIndex)] : TRef<IPin>();
}

// The names of the graph's filters in its order.
inline std::vector<std::string> FilterNames(IFilterGraph* pGraph) {
    std::vector<std::string> names;
    TRef<IEnumFilters> pEnum;
    if (!pGraph || pGraph->EnumFilters(pEnum.Receive()) != S_OK) return names;
    TRef<IBaseFilter> pFilter;
    while (pEnum->Next(pFilter.Receive()) == S_OK) {
        FILTER_INFO info{};
        (void)pFilter->QueryFilterInfo(&info);
        if (info.pGraph) info.pGraph->Release();
        std::string s;
        for (const char16_t* p = info.achName; *p; ++p) s.push_back(char(*p));
        names.push_back(s);
    }
    return names;
}

// Sends the process's standard output into a file for the life of the object.
class CCapturedStdOut {
public:
    CCapturedStdOut() {
        int fd = -1;
        m_sPath = MakeTestTempFile("quenfold-stdout-", fd);
        EXPECT_GE(fd, 0);
        std::fflush(stdout);
        m_nSaved = ::dup(1);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~CCapturedStdOut() {
        Restore();
        ::unlink(m_sPath.c_str());
    }
    std::string Take() {
        Restore();
        std::ifstream in(m_sPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void Restore() {
        if (m_nSaved < 0) return;
        std::fflush(stdout);
        ::dup2(m_nSaved, 1);
        ::close(m_nSaved);
        m_nSaved = -1;
    }
    std::string m_sPath;
    int m_nSaved = -1;
};

// A kernel with the system classes, a recording main log and the toolbox; the kernel's count is the
// same at the end as it was after the toolbox was made.
class GraphTest : public KernelTest {
protected:
    void SetUp() override {
        RegisterFilesClasses();  // the file-system facade gives the process's standard output
        RegisterSystemClasses();
        BindRegisteredClass(IID_MPLogger, 0, ConstructClass<CRecordingLog>);
        g_Lines.clear();
        ASSERT_TRUE(CreateInstanceById(m_pHelper));
        m_nSettled = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        m_pHelper->ClearKeptFilters();
        EXPECT_EQ(m_nSettled + m_nKeptByHelper, m_Kernel.SettledRefCount()) << "objects leaked";
        m_pHelper = nullptr;
    }
    CDShowHelper& Helper() { return *static_cast<CDShowHelper*>(m_pHelper.Get()); }
    std::string FilterName(IBaseFilter* pFilter) {
        TRef<IWideString> p;
        m_pHelper->GetFilterName(p.Receive(), pFilter);
        return Text(p.Get());
    }
    void Add(IGraphBuilder* pGraph, IBaseFilter* pFilter, const char* szName) {
        const std::u16string name = Wide(szName);
        ASSERT_EQ(S_OK, pGraph->AddFilter(pFilter, name.c_str()));
    }

    TRef<IDShowHelper> m_pHelper;
    int32_t m_nSettled = 0;
    int32_t m_nKeptByHelper = 0;  // objects the shared toolbox keeps for good (tuner keys)
};

}  // namespace graphtest
