// DShowTunerTest.cpp: event texts, tuner set-up once per key, and tuning through the tuner property
// set on scripted tuners.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "system/CaptureDevices.h"
#include "system/IAMTVTuner.h"
#include "system/IKsPropertySet.h"
#include "system/TunerProperties.h"
#include "system/tests/GraphTestSupport.h"

using namespace graphtest;

namespace {

// A tuner that records what it is told and answers the property set from a script.
class CScriptedTuner final : public TObject<IAMTVTuner, IKsPropertySet> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_GraphTVTuner || nId == IID_Object) return Iface<IAMTVTuner>();
        if (nId == IID_GraphKsPropertySet && m_bHasPropertySet) return Iface<IKsPropertySet>();
        return nullptr;
    }
    int32_t PutMode(int32_t nMode) override { return Record("mode " + std::to_string(nMode)); }
    int32_t PutInputType(int32_t nIndex, int32_t nType) override {
        return Record("input " + std::to_string(nIndex) + " " + std::to_string(nType));
    }
    int32_t PutCountryCode(int32_t nCountry) override { return Record("country " + std::to_string(nCountry)); }
    int32_t PutChannel(int32_t nChannel, int32_t nVideo, int32_t nAudio) override {
        return Record("channel " + std::to_string(nChannel) + " " + std::to_string(nVideo) + " " + std::to_string(nAudio));
    }
    int32_t Set(const GUID& set, uint32_t nId, const void* pInstance, uint32_t nInstance, const void* pData,
                uint32_t nData) override {
        EXPECT_TRUE(GuidEquals(PROPSETID_TUNER, set));
        EXPECT_EQ(uint32_t(KSPROPERTY_TUNER_FREQUENCY), nId);
        EXPECT_EQ(32u, nInstance);
        EXPECT_EQ(56u, nData);
        // The instance data are the record after its header.
        EXPECT_EQ(static_cast<const uint8_t*>(pData) + 24, pInstance);
        std::memcpy(&m_LastSet, pData, sizeof(m_LastSet));
        ++m_nSets;
        return m_nSetResult;
    }
    int32_t Get(const GUID& set, uint32_t nId, const void* pInstance, uint32_t nInstance, void* pData, uint32_t nData,
                uint32_t* pnReturned) override {
        EXPECT_TRUE(GuidEquals(PROPSETID_TUNER, set));
        EXPECT_EQ(uint32_t(KSPROPERTY_TUNER_MODE_CAPS), nId);
        EXPECT_EQ(32u, nInstance);
        EXPECT_EQ(56u, nData);
        EXPECT_EQ(static_cast<const uint8_t*>(pData) + 24, pInstance);
        if (m_nGetResult < 0) return m_nGetResult;
        auto* pCaps = static_cast<KSPROPERTY_TUNER_MODE_CAPS_S*>(pData);
        EXPECT_EQ(uint32_t(KSPROPERTY_TUNER_MODE_TV), pCaps->Mode);
        pCaps->MinFrequency = m_nMin;
        pCaps->MaxFrequency = m_nMax;
        pCaps->Strategy = m_nStrategy;
        *pnReturned = nData;
        return S_OK;
    }
    int32_t QuerySupported(const GUID&, uint32_t nId, uint32_t* pnSupport) override {
        EXPECT_EQ(uint32_t(KSPROPERTY_TUNER_MODE_CAPS), nId);
        *pnSupport = m_nSupport;
        return m_nSupportResult;
    }

    std::vector<std::string> m_Calls;
    bool m_bHasPropertySet = true;
    int32_t m_nSupportResult = S_OK;
    uint32_t m_nSupport = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
    int32_t m_nGetResult = S_OK;
    uint32_t m_nMin = 44000, m_nMax = 958000, m_nStrategy = KS_TUNER_STRATEGY_PLL;
    int32_t m_nSetResult = S_OK;
    int m_nSets = 0;
    KSPROPERTY_TUNER_FREQUENCY_S m_LastSet{};

private:
    int32_t Record(const std::string& s) {
        m_Calls.push_back(s);
        return S_OK;
    }
};

class DShowTunerTest : public GraphTest {};

}  // namespace

TEST_F(DShowTunerTest, EventTexts) {
    struct SCase {
        const char* szWhat;
        int32_t nCode, nParam1, nParam2;
        const char* szExpected;
    };
    const SCase cases[] = {
        {"named system event", 1, 0, 0, "EC_COMPLETE - lEventCode=1 lParam1=0 lParam2=0"},
        {"code 0 is the system base", 0, 5, 6, "EC_SYSTEMBASE - lEventCode=0 lParam1=5 lParam2=6"},
        {"DVD codes count from 256", 0x11A, 1, 2, "EC_DVD_CURRENT_HMSF_TIME - lEventCode=DVD_BASE+26 lParam1=1 lParam2=2"},
        {"first DVD code", 0x101, 0, 0, "EC_DVD_DOMAIN_CHANGE - lEventCode=DVD_BASE+1 lParam1=0 lParam2=0"},
        {"last DVD code", 0x11B, 0, 0, "EC_DVD_KARAOKE_MODE - lEventCode=DVD_BASE+27 lParam1=0 lParam2=0"},
        // No row has 0x100.
        {"DVD base itself has no name", 256, 0, 0, "lEventCode=DVD_BASE+0 lParam1=0 lParam2=0"},
        {"unnamed small code", 0x20, 0, 0, "lEventCode=32 lParam1=0 lParam2=0"},
        {"negative parameters", 0x0A, -1, -2147483647 - 1, "EC_VIDEO_SIZE_CHANGED - lEventCode=10 lParam1=-1 lParam2=-2147483648"},
        {"step complete", 0x24, 0, 0, "EC_STEP_COMPLETE - lEventCode=36 lParam1=0 lParam2=0"},
        // Two rows share 0x251: the first name wins.
        {"shared code", 0x251, 0, 0, "EC_WMT_EVENT_BASE - lEventCode=DVD_BASE+337 lParam1=0 lParam2=0"},
        {"next code", 0x252, 0, 0, "EC_WMT_EVENT - lEventCode=DVD_BASE+338 lParam1=0 lParam2=0"},
        {"user base", 0x8000, 0, 0, "EC_USER - lEventCode=DVD_BASE+32512 lParam1=0 lParam2=0"},
        {"built", 0x300, 0, 0, "EC_BUILT - lEventCode=DVD_BASE+512 lParam1=0 lParam2=0"},
        {"unbuilt", 0x301, 0, 0, "EC_UNBUILT - lEventCode=DVD_BASE+513 lParam1=0 lParam2=0"},
        {"codec event", 0x57, 0, 0, "EC_CODECAPI_EVENT - lEventCode=87 lParam1=0 lParam2=0"},
        {"negative code", -5, 0, 0, "lEventCode=-5 lParam1=0 lParam2=0"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pText;
        m_pHelper->GetEventText(pText.Receive(), c.nCode, c.nParam1, c.nParam2);
        EXPECT_EQ(c.szExpected, Text(pText.Get()));
    }
}

TEST_F(DShowTunerTest, TunerIsSetUpOncePerKey) {
    CScriptedTuner* pTuner = new CScriptedTuner();
    TRef<IAMTVTuner> pHeld(pTuner);
    TRef<IWideString> pKey = WideString("tuner-1");
    const std::vector<std::string> setUp = {"mode 1", "input 0 0", "country 7", "channel 1 0 0"};
    {
        CCapturedStdOut out;
        EXPECT_EQ(0, m_pHelper->InitTuner(static_cast<IAMTVTuner*>(pTuner), pKey.Get(), 7));
        EXPECT_EQ("Tuner initialization...ok\r\n", out.Take());
    }
    EXPECT_EQ(setUp, pTuner->m_Calls);
    {
        // An equal key made anew: compared by text, not by object.
        TRef<IWideString> pSame = WideString("tuner-1");
        CCapturedStdOut out;
        EXPECT_EQ(0, m_pHelper->InitTuner(static_cast<IAMTVTuner*>(pTuner), pSame.Get(), 9));
        EXPECT_EQ("Tuner initialization...", out.Take());
    }
    EXPECT_EQ(setUp, pTuner->m_Calls);
    // Without a key the tuner is set up every time; a null tuner only writes the text.
    pTuner->m_Calls.clear();
    {
        CCapturedStdOut out;
        EXPECT_EQ(0, m_pHelper->InitTuner(static_cast<IAMTVTuner*>(pTuner), nullptr, 7));
        EXPECT_EQ(0, m_pHelper->InitTuner(static_cast<IAMTVTuner*>(pTuner), nullptr, 7));
        EXPECT_EQ(0, m_pHelper->InitTuner(nullptr, nullptr, 7));
        EXPECT_EQ("Tuner initialization...ok\r\nTuner initialization...ok\r\nTuner initialization...ok\r\n", out.Take());
    }
    EXPECT_EQ(8u, pTuner->m_Calls.size());
    m_nKeptByHelper = 1;  // the key "tuner-1" stays in the toolbox's bank
}

TEST_F(DShowTunerTest, FrequencyIsCheckedAndSet) {
    struct SCase {
        const char* szWhat;
        uint32_t nFrequency;
        uint32_t nStrategy;
        int32_t nExpected;
        uint32_t nFlags;  // tuning flags of the set record; 0 when nothing is set
    };
    const SCase cases[] = {
        {"inside the range", 500000, KS_TUNER_STRATEGY_PLL, S_OK, KS_TUNER_TUNING_EXACT},
        {"lowest frequency", 44000, KS_TUNER_STRATEGY_PLL, S_OK, KS_TUNER_TUNING_EXACT},
        {"highest frequency", 958000, KS_TUNER_STRATEGY_PLL, S_OK, KS_TUNER_TUNING_EXACT},
        {"one above the maximum", 958001, KS_TUNER_STRATEGY_PLL, E_FAIL, 0},
        {"one below the minimum", 43999, KS_TUNER_STRATEGY_PLL, E_FAIL, 0},
        // A driver that runs its own tuning loop is tuned finely.
        {"driver tunes itself", 500000, KS_TUNER_STRATEGY_DRIVER_TUNES, S_OK, KS_TUNER_TUNING_FINE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CScriptedTuner* pTuner = new CScriptedTuner();
    TRef<IAMTVTuner> pHeld(pTuner);
        pTuner->m_nStrategy = c.nStrategy;
        EXPECT_EQ(c.nExpected, m_pHelper->SetTunerFrequency(static_cast<IAMTVTuner*>(pTuner), c.nFrequency));
        EXPECT_EQ(c.nFlags ? 1 : 0, pTuner->m_nSets);
        if (c.nFlags) {
            EXPECT_EQ(c.nFrequency, pTuner->m_LastSet.Frequency);
            EXPECT_EQ(c.nFlags, pTuner->m_LastSet.TuningFlags);
            EXPECT_TRUE(GuidEquals(PROPSETID_TUNER, pTuner->m_LastSet.Property.Set));
            EXPECT_EQ(uint32_t(KSPROPERTY_TUNER_FREQUENCY), pTuner->m_LastSet.Property.Id);
            EXPECT_EQ(0u, pTuner->m_LastSet.Channel);
            EXPECT_EQ(0u, pTuner->m_LastSet.Country);
        }
    }
}

TEST_F(DShowTunerTest, FrequencyFailuresOfTheTuner) {
    CScriptedTuner* pTuner = new CScriptedTuner();
    TRef<IAMTVTuner> pHeld(pTuner);
    IObject* pObject = static_cast<IAMTVTuner*>(pTuner);
    EXPECT_EQ(E_FAIL, m_pHelper->SetTunerFrequency(nullptr, 500000));
    pTuner->m_bHasPropertySet = false;
    EXPECT_EQ(E_NOINTERFACE, m_pHelper->SetTunerFrequency(pObject, 500000));
    pTuner->m_bHasPropertySet = true;
    pTuner->m_nSupportResult = E_NOTIMPL;
    EXPECT_EQ(E_NOTIMPL, m_pHelper->SetTunerFrequency(pObject, 500000));
    // Capabilities that cannot be read: the answer is passed back and nothing is tuned.
    pTuner->m_nSupportResult = S_OK;
    pTuner->m_nSupport = KSPROPERTY_SUPPORT_SET;
    EXPECT_EQ(S_OK, m_pHelper->SetTunerFrequency(pObject, 500000));
    EXPECT_EQ(0, pTuner->m_nSets);
    // A failed read leaves the range at 0..0.
    pTuner->m_nSupport = KSPROPERTY_SUPPORT_GET;
    pTuner->m_nGetResult = E_FAIL;
    EXPECT_EQ(E_FAIL, m_pHelper->SetTunerFrequency(pObject, 1));
    EXPECT_EQ(S_OK, m_pHelper->SetTunerFrequency(pObject, 0));
    EXPECT_EQ(1, pTuner->m_nSets);
    // The set's own failure comes back.
    pTuner->m_nGetResult = S_OK;
    pTuner->m_nSetResult = E_INVALIDARG;
    EXPECT_EQ(E_INVALIDARG, m_pHelper->SetTunerFrequency(pObject, 500000));
}

TEST_F(DShowTunerTest, TunerFilterOfAMissingDevice) {
    // Without its device the tuner's range cannot be read: every frequency but 0 is out of range, and
    // 0 reaches the device, which is not there.
    TRef<IBaseFilter> pTuner(new CV4L2TunerFilter("/nonexistent/dev/video0"));
    EXPECT_EQ(E_FAIL, m_pHelper->SetTunerFrequency(pTuner.Get(), 500000));
    EXPECT_EQ(E_FAIL, m_pHelper->SetTunerFrequency(pTuner.Get(), 0));
    IAMTVTuner* pControl = QueryAs<IAMTVTuner>(pTuner.Get());
    ASSERT_NE(nullptr, pControl);
    EXPECT_EQ(E_FAIL, pControl->PutMode(AMTUNER_MODE_TV));
    EXPECT_EQ(E_INVALIDARG, pControl->PutMode(2));
    EXPECT_EQ(S_OK, pControl->PutInputType(0, TunerInputAntenna));
    EXPECT_EQ(E_INVALIDARG, pControl->PutInputType(1, TunerInputCable));
    EXPECT_EQ(S_OK, pControl->PutCountryCode(49));
    // No channel plans: channels cannot be chosen.
    EXPECT_EQ(E_NOTIMPL, pControl->PutChannel(1, 0, 0));
    uint32_t nSupport = 0;
    IKsPropertySet* pProperties = QueryAs<IKsPropertySet>(pTuner.Get());
    ASSERT_NE(nullptr, pProperties);
    EXPECT_EQ(S_OK, pProperties->QuerySupported(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, &nSupport));
    EXPECT_EQ(uint32_t(KSPROPERTY_SUPPORT_SET), nSupport);
    EXPECT_EQ(E_NOTIMPL, pProperties->QuerySupported(CLSID_FilterGraph, 1, &nSupport));
    // Initialising it goes through the same controls without failing.
    CCapturedStdOut out;
    EXPECT_EQ(0, m_pHelper->InitTuner(pTuner.Get(), nullptr, 49));
    EXPECT_EQ("Tuner initialization...ok\r\n", out.Take());
}
