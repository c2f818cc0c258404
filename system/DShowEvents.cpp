// DShowEvents.cpp: event texts of filter graphs and the set-up and tuning of TV tuners.
#include "system/DShowHelper.h"

#include <string>

#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/IFileSystem.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "system/GraphWalk.h"
#include "system/IAMTVTuner.h"
#include "system/IKsPropertySet.h"
#include "system/TunerProperties.h"

namespace {

struct SEventName {
    int32_t nCode;
    const char* szName;
};

// The filter-graph event codes, searched in this order (the first match names the code). The DVD
// codes are 0x100 plus their number; 0x251 is named twice and the first name wins.
constexpr SEventName kEventNames[] = {
    {0x101, "EC_DVD_DOMAIN_CHANGE"},
    {0x102, "EC_DVD_TITLE_CHANGE"},
    {0x103, "EC_DVD_CHAPTER_START"},
    {0x104, "EC_DVD_AUDIO_STREAM_CHANGE"},
    {0x105, "EC_DVD_SUBPICTURE_STREAM_CHANGE"},
    {0x106, "EC_DVD_ANGLE_CHANGE"},
    {0x107, "EC_DVD_BUTTON_CHANGE"},
    {0x108, "EC_DVD_VALID_UOPS_CHANGE"},
    {0x109, "EC_DVD_STILL_ON"},
    {0x10A, "EC_DVD_STILL_OFF"},
    {0x10B, "EC_DVD_CURRENT_TIME"},
    {0x10C, "EC_DVD_ERROR"},
    {0x10D, "EC_DVD_WARNING"},
    {0x10E, "EC_DVD_CHAPTER_AUTOSTOP"},
    {0x10F, "EC_DVD_NO_FP_PGC"},
    {0x110, "EC_DVD_PLAYBACK_RATE_CHANGE"},
    {0x111, "EC_DVD_PARENTAL_LEVEL_CHANGE"},
    {0x112, "EC_DVD_PLAYBACK_STOPPED"},
    {0x113, "EC_DVD_ANGLES_AVAILABLE"},
    {0x114, "EC_DVD_PLAYPERIOD_AUTOSTOP"},
    {0x115, "EC_DVD_BUTTON_AUTO_ACTIVATED"},
    {0x116, "EC_DVD_CMD_START"},
    {0x117, "EC_DVD_CMD_END"},
    {0x118, "EC_DVD_DISC_EJECTED"},
    {0x119, "EC_DVD_DISC_INSERTED"},
    {0x11A, "EC_DVD_CURRENT_HMSF_TIME"},
    {0x11B, "EC_DVD_KARAOKE_MODE"},
    {0x00, "EC_SYSTEMBASE"},
    {0x8000, "EC_USER"},
    {0x01, "EC_COMPLETE"},
    {0x02, "EC_USERABORT"},
    {0x03, "EC_ERRORABORT"},
    {0x04, "EC_TIME"},
    {0x05, "EC_REPAINT"},
    {0x06, "EC_STREAM_ERROR_STOPPED"},
    {0x07, "EC_STREAM_ERROR_STILLPLAYING"},
    {0x08, "EC_ERROR_STILLPLAYING"},
    {0x09, "EC_PALETTE_CHANGED"},
    {0x0A, "EC_VIDEO_SIZE_CHANGED"},
    {0x0B, "EC_QUALITY_CHANGE"},
    {0x0C, "EC_SHUTTING_DOWN"},
    {0x0D, "EC_CLOCK_CHANGED"},
    {0x0E, "EC_PAUSED"},
    {0x10, "EC_OPENING_FILE"},
    {0x11, "EC_BUFFERING_DATA"},
    {0x12, "EC_FULLSCREEN_LOST"},
    {0x13, "EC_ACTIVATE"},
    {0x14, "EC_NEED_RESTART"},
    {0x15, "EC_WINDOW_DESTROYED"},
    {0x16, "EC_DISPLAY_CHANGED"},
    {0x17, "EC_STARVATION"},
    {0x18, "EC_OLE_EVENT"},
    {0x19, "EC_NOTIFY_WINDOW"},
    {0x1A, "EC_STREAM_CONTROL_STOPPED"},
    {0x1B, "EC_STREAM_CONTROL_STARTED"},
    {0x1C, "EC_END_OF_SEGMENT"},
    {0x1D, "EC_SEGMENT_STARTED"},
    {0x1E, "EC_LENGTH_CHANGED"},
    {0x1F, "EC_DEVICE_LOST"},
    {0x24, "EC_STEP_COMPLETE"},
    {0x30, "EC_TIMECODE_AVAILABLE"},
    {0x31, "EC_EXTDEVICE_MODE_CHANGE"},
    {0x32, "EC_STATE_CHANGE"},
    {0x50, "EC_GRAPH_CHANGED"},
    {0x51, "EC_CLOCK_UNSET"},
    {0x53, "EC_VMR_RENDERDEVICE_SET"},
    {0x54, "EC_VMR_SURFACE_FLIPPED"},
    {0x55, "EC_VMR_RECONNECTION_FAILED"},
    {0x56, "EC_PREPROCESS_COMPLETE"},
    {0x57, "EC_CODECAPI_EVENT"},
    {0x251, "EC_WMT_EVENT_BASE"},
    {0x251, "EC_WMT_INDEX_EVENT"},
    {0x252, "EC_WMT_EVENT"},
    {0x300, "EC_BUILT"},
    {0x301, "EC_UNBUILT"},
};
static_assert(sizeof(kEventNames) / sizeof(kEventNames[0]) == 75);

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string Decimal(int64_t n) { return Ascii(std::to_string(n)); }

// The process's standard output through the file-system facade; null when there is none.
TRef<IDestStream> StdOut() noexcept {
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return nullptr;
    IProcessPaths* pPaths = QueryAs<IProcessPaths>(pFileSystem.Get());
    TRef<IDestStream> pOut;
    if (pPaths) pPaths->GetStdOut(pOut.Receive());
    return pOut;
}

void WriteText(IDestStream* pOut, const char* szText, int32_t nLength) noexcept {
    if (pOut) (void)pOut->Write(szText, nLength);  // a console that cannot be written to is no reason to stop
}

}  // namespace

void CDShowHelper::GetEventText(IWideString** ppOut, int32_t nCode, int32_t nParam1, int32_t nParam2) {
    try {
        const std::u16string sCode = nCode < 256 ? Decimal(nCode) : u"DVD_BASE+" + Decimal(int64_t(nCode) - 256);
        const std::u16string sEvent =
            u"lEventCode=" + sCode + u" lParam1=" + Decimal(nParam1) + u" lParam2=" + Decimal(nParam2);
        for (const SEventName& row : kEventNames) {
            if (row.nCode == nCode) {
                SetWideOut(ppOut, Ascii(row.szName) + u" - " + sEvent);
                return;
            }
        }
        SetWideOut(ppOut, sEvent);
    } catch (...) {
        SetWideOut(ppOut, {});
    }
}

bool CDShowHelper::EnsureTunedKeys() noexcept {
    if (m_pTunedKeys) return true;
    TRef<IOrlimSmartHashBank> pBank;
    if (!CreateInstanceById(pBank)) return false;
    TRef<IObject> pComparator =
        TRef<IObject>::Adopt(g_pServices ? g_pServices->CreateInstance(IID_OrlimUStringComparator) : nullptr);
    IKeyComparator* pKeys = QueryAs<IKeyComparator>(pComparator.Get());
    if (!pKeys) return false;
    (void)pBank->SetHasher(pKeys);
    m_pTunedKeys = std::move(pBank);
    return true;
}

bool CDShowHelper::TunedBefore(IWideString* pKey) {
    AssertObjectLockHeld();
    if (!EnsureTunedKeys()) return false;  // without a bank every set-up is a first one
    TRef<IObject> pFound;
    m_pTunedKeys->FindKey(pFound.Receive(), pKey);
    if (pFound) return true;
    (void)m_pTunedKeys->Writer()->Put(pKey, pKey);  // out of memory: the tuner is set up again next time
    return false;
}

int32_t CDShowHelper::InitTuner(IObject* pTuner, IWideString* pKey, uint32_t nCountry) {
    CAutoLock lock(ObjectLock());
    const TRef<IDestStream> pOut = StdOut();
    static constexpr char kStart[] = "Tuner initialization...";
    WriteText(pOut.Get(), kStart, int32_t(sizeof(kStart) - 1));
    if (pKey && TunedBefore(pKey)) return 0;
    if (IAMTVTuner* pControl = QueryAs<IAMTVTuner>(pTuner)) {
        // A tuner that refuses one setting still gets the others.
        (void)pControl->PutMode(AMTUNER_MODE_TV);
        (void)pControl->PutInputType(0, TunerInputCable);
        (void)pControl->PutCountryCode(int32_t(nCountry));
        (void)pControl->PutChannel(1, 0, 0);
    }
    static constexpr char kDone[] = "ok\r\n";
    WriteText(pOut.Get(), kDone, int32_t(sizeof(kDone) - 1));
    return 0;
}

int32_t CDShowHelper::SetTunerFrequency(IObject* pTuner, uint32_t nFrequency) {
    if (!pTuner) return E_FAIL;
    IKsPropertySet* pProperties = QueryAs<IKsPropertySet>(pTuner);
    if (!pProperties) return E_NOINTERFACE;
    uint32_t nSupport = 0;
    int32_t nResult = pProperties->QuerySupported(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE_CAPS, &nSupport);
    if (GraphFailed(nResult)) return nResult;
    if (!(nSupport & KSPROPERTY_SUPPORT_GET)) return nResult;

    KSPROPERTY_TUNER_MODE_CAPS_S caps{};
    caps.Property.Set = PROPSETID_TUNER;
    caps.Property.Id = KSPROPERTY_TUNER_MODE_CAPS;
    caps.Property.Flags = KSPROPERTY_TYPE_GET;
    caps.Mode = KSPROPERTY_TUNER_MODE_TV;
    uint32_t nReturned = 0;
    nResult = pProperties->Get(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE_CAPS, &caps.Mode, kTunerInstanceBytes, &caps,
                               sizeof(caps), &nReturned);
    if (GraphFailed(nResult)) {
        caps.MinFrequency = 0;
        caps.MaxFrequency = 0;
        caps.Strategy = 0;
    }
    if (nFrequency < caps.MinFrequency || nFrequency > caps.MaxFrequency) return E_FAIL;

    KSPROPERTY_TUNER_FREQUENCY_S frequency{};
    frequency.Property.Set = PROPSETID_TUNER;
    frequency.Property.Id = KSPROPERTY_TUNER_FREQUENCY;
    frequency.Property.Flags = KSPROPERTY_TYPE_SET;
    frequency.Frequency = nFrequency;
    frequency.TuningFlags = caps.Strategy == KS_TUNER_STRATEGY_DRIVER_TUNES ? KS_TUNER_TUNING_FINE : KS_TUNER_TUNING_EXACT;
    return pProperties->Set(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, &frequency.Frequency, kTunerInstanceBytes,
                            &frequency, sizeof(frequency));
}
