// DShowHelperTest.cpp: the toolbox object, capture-device listing on this machine and on fixture
// trees, device names, and the pin and media-type utilities.
#include <gtest/gtest.h>

#include <map>

#include "core/IEnumerator.h"
#include "system/CaptureDevices.h"
#include "system/ICreateDevEnum.h"
#include "system/IEnumMoniker.h"
#include "system/IMediaTypeConverter.h"
#include "system/IMediaTypeFormatter.h"
#include "system/IMoniker.h"
#include "system/IPropertyBag.h"
#include "system/TunerProperties.h"
#include "system/tests/FixtureTree.h"
#include "system/tests/GraphTestSupport.h"

using namespace graphtest;

namespace {

// The ids other components create and query the toolbox and its media-type services by.
static_assert(IDShowHelper::kIid == 642);
static_assert(IMediaTypeFormatter::kIid == 297);
static_assert(IMediaTypeConverter::kIid == 308);
// The property records are read and written by drivers byte for byte.
static_assert(sizeof(KSPROPERTY_TUNER_MODE_CAPS_S) == 56 && sizeof(KSPROPERTY_TUNER_FREQUENCY_S) == 56);

std::vector<std::string> Names(IEnumerator* pEnum) {
    std::vector<std::string> names;
    while (pEnum && pEnum->MoveNext()) names.push_back(Text(QueryAs<IWideString>(pEnum->Current())));
    return names;
}

// Capabilities by device file, standing for VIDIOC_QUERYCAP on the fixture tree's nodes.
std::map<std::string, SV4L2Caps> g_Caps;

int32_t FakeQueryCaps(const std::string& sDevice, SV4L2Caps& rOut) {
    const auto it = g_Caps.find(sDevice);
    if (it == g_Caps.end()) return XRES_NOTFOUND;
    rOut = it->second;
    return XRES_OK;
}

std::string g_FixtureRoot;
IObject* MakeFixtureDeviceEnum() { return MakeSystemDeviceEnumAt(g_FixtureRoot, FakeQueryCaps); }

SV4L2Caps Caps(const char* szCard, uint32_t nDeviceCaps) {
    SV4L2Caps caps;
    caps.sCard = szCard;
    caps.nCapabilities = nDeviceCaps | 0x80000000u;  // V4L2_CAP_DEVICE_CAPS
    caps.nDeviceCaps = nDeviceCaps;
    return caps;
}

// A moniker with a scripted display name and property bag.
class CFakeMoniker final : public TObject<IMoniker, IPropertyBag> {
public:
    CFakeMoniker(const char* szDisplay, VARIANT value) : m_sDisplay(Wide(szDisplay)), m_Value(value) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_GraphMoniker || nId == IID_Object) return Iface<IMoniker>();
        if (nId == IID_GraphPropertyBag) return Iface<IPropertyBag>();
        return nullptr;
    }
    int32_t BindToStorage(InterfaceId nId, IObject** ppOut) override {
        *ppOut = QueryInterface(nId);
        if (*ppOut) (*ppOut)->AddRef();
        return *ppOut ? S_OK : E_NOINTERFACE;
    }
    int32_t GetDisplayName(char16_t** ppName) override {
        *ppName = TaskStringCopy(m_sDisplay.data(), m_sDisplay.size());
        return S_OK;
    }
    int32_t BindToObject(InterfaceId, IObject** ppOut) override {
        *ppOut = nullptr;
        return E_NOINTERFACE;
    }
    int32_t Read(const char16_t* pszName, VARIANT* pValue) override {
        VariantInit(pValue);
        if (std::u16string(pszName) != u"FriendlyName" || m_Value.vt == VT_EMPTY) return E_INVALIDARG;
        *pValue = m_Value;
        if (m_Value.vt == VT_BSTR) pValue->bstrVal = TaskStringCopy(m_Value.bstrVal, std::char_traits<char16_t>::length(m_Value.bstrVal));
        return S_OK;
    }

private:
    std::u16string m_sDisplay;
    VARIANT m_Value;
};

class DShowHelperTest : public GraphTest {
protected:
    void TearDown() override {
        BindGraphClass(CLSID_SystemDeviceEnum, MakeSystemDeviceEnum);  // the machine's enumerator again
        g_Caps.clear();
        GraphTest::TearDown();
    }
    std::vector<std::string> DeviceNames(const GUID& category) {
        TRef<IEnumerator> pEnum;
        m_pHelper->EnumerateDeviceNames(pEnum.Receive(), category);
        EXPECT_TRUE(pEnum);
        return Names(pEnum.Get());
    }
};

}  // namespace

TEST_F(DShowHelperTest, ClassInformationAndOneSharedInstance) {
    IClassInfo* pInfo = QueryAs<IClassInfo>(m_pHelper.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("DShowHelper", pInfo->GetClassName());
    EXPECT_EQ(880, pInfo->GetImplementationNumber());
    EXPECT_EQ(642, pInfo->GetCreationId());
    ISharedClassInfo* pShared = QueryAs<ISharedClassInfo>(m_pHelper.Get());
    ASSERT_NE(nullptr, pShared);
    EXPECT_EQ(EShareMode_Pinned, pShared->GetShareMode());
    EXPECT_EQ(nullptr, m_pHelper->QueryInterface(IID_GraphBaseFilter));
    TRef<IDShowHelper> pAgain;
    ASSERT_TRUE(CreateInstanceById(pAgain));
    EXPECT_EQ(m_pHelper.Get(), pAgain.Get());
}

TEST_F(DShowHelperTest, ThisMachineListsItsCaptureNodes) {
    // The build machines have no /dev/video*: the list is empty, not missing.
    const std::vector<std::string> names = DeviceNames(CLSID_VideoInputDeviceCategory);
    if (!std::filesystem::exists("/sys/class/video4linux")) {
        EXPECT_TRUE(names.empty());
    }
}

TEST_F(DShowHelperTest, WithoutDeviceEnumeratorTheListIsEmpty) {
    BindGraphClass(CLSID_SystemDeviceEnum, nullptr);
    EXPECT_TRUE(DeviceNames(CLSID_VideoInputDeviceCategory).empty());
}

TEST_F(DShowHelperTest, FixtureTreeListsCaptureNodesOnly) {
    CFixtureTree tree;
    g_FixtureRoot = tree.Root();
    // A UVC camera: a capture node and its metadata node under one name; a TV card with a tuner; a
    // node whose device cannot be queried; a capture node without a sysfs name.
    tree.Write("/sys/class/video4linux/video0/name", "Integrated Camera: Integrated C\n");
    tree.Write("/sys/class/video4linux/video1/name", "Integrated Camera: Integrated C\n");
    tree.Write("/sys/class/video4linux/video2/name", "BT878 video (Hauppauge)\n");
    tree.Write("/sys/class/video4linux/video3/name", "Gone\n");
    tree.MakeFolder("/sys/class/video4linux/video4");
    g_Caps[tree.Root() + "/dev/video0"] = Caps("Integrated Camera", 0x04200001);
    g_Caps[tree.Root() + "/dev/video1"] = Caps("Integrated Camera", 0x04a00000);
    g_Caps[tree.Root() + "/dev/video2"] = Caps("BT878 video", 0x05010001);
    g_Caps[tree.Root() + "/dev/video4"] = Caps("Card Name", 0x04200001);
    BindGraphClass(CLSID_SystemDeviceEnum, MakeFixtureDeviceEnum);
    EXPECT_EQ((std::vector<std::string>{"Integrated Camera: Integrated C", "BT878 video (Hauppauge)", "Card Name"}),
              DeviceNames(CLSID_VideoInputDeviceCategory));
    EXPECT_EQ(std::vector<std::string>{"BT878 video (Hauppauge)"}, DeviceNames(KSCATEGORY_TVTUNER));
    // A category the machine has no devices of.
    EXPECT_TRUE(DeviceNames(CLSID_FilterGraph).empty());
}

TEST_F(DShowHelperTest, DeviceMonikersNameAndBindTheirDevice) {
    CFixtureTree tree;
    tree.Write("/sys/class/video4linux/video0/name", "Cam\n");
    g_Caps[tree.Root() + "/dev/video0"] = Caps("Cam", 0x04200001);
    TRef<ICreateDevEnum> pDevices = TRef<ICreateDevEnum>::Adopt(
        static_cast<ICreateDevEnum*>(MakeSystemDeviceEnumAt(tree.Root(), FakeQueryCaps)));
    ASSERT_TRUE(pDevices);
    TRef<IEnumMoniker> pMonikers;
    ASSERT_EQ(S_OK, pDevices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, pMonikers.Receive(), 0));
    TRef<IMoniker> pMoniker;
    ASSERT_EQ(S_OK, pMonikers->Next(pMoniker.Receive()));
    TRef<IWideString> pText;
    m_pHelper->GetDeviceDisplayName(pText.Receive(), pMoniker.Get());
    EXPECT_EQ("@device:v4l2:" + tree.Root() + "/dev/video0#", Text(pText.Get()));
    TRef<IObject> pFilterObject;
    ASSERT_EQ(S_OK, pMoniker->BindToObject(IID_GraphBaseFilter, pFilterObject.Receive()));
    IBaseFilter* pFilter = QueryAs<IBaseFilter>(pFilterObject.Get());
    ASSERT_NE(nullptr, pFilter);
    EXPECT_EQ(1, m_pHelper->CountPins(pFilter, PINDIR_OUTPUT));
    EXPECT_EQ(S_FALSE, pMonikers->Next(pMoniker.Receive()));
    // No tuner node: the tuner category is empty (S_FALSE and no enumerator).
    EXPECT_EQ(S_FALSE, pDevices->CreateClassEnumerator(KSCATEGORY_TVTUNER, pMonikers.Receive(), 0));
    EXPECT_FALSE(pMonikers);
}

TEST_F(DShowHelperTest, DisplayNameIsCutBeforeTheFirstBrace) {
    struct SCase {
        const char* szWhat;
        const char* szDisplay;
        const char* szExpected;
    };
    const SCase cases[] = {
        {"text before the brace", "@device:pnp:\\\\?\\usb#vid_046d#{65e8773d}\\global", "@device:pnp:\\\\?\\usb#vid_046d#"},
        {"brace first: whole", "{65e8773d}\\global", "{65e8773d}\\global"},
        {"no brace: whole", "@device:sw:plain", "@device:sw:plain"},
        {"two braces: the first counts", "a{b}{c}", "a"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        VARIANT none;
        VariantInit(&none);
        TRef<IMoniker> pMoniker(new CFakeMoniker(c.szDisplay, none));
        TRef<IWideString> pText;
        m_pHelper->GetDeviceDisplayName(pText.Receive(), pMoniker.Get());
        EXPECT_EQ(c.szExpected, Text(pText.Get()));
    }
    TRef<IWideString> pText;
    m_pHelper->GetDeviceDisplayName(pText.Receive(), nullptr);
    EXPECT_FALSE(pText);
}

TEST_F(DShowHelperTest, FriendlyNameMustBeAString) {
    char16_t szName[] = u"Capture One";
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = szName;
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = 7;
    VARIANT missing;
    VariantInit(&missing);
    struct SCase {
        const char* szWhat;
        VARIANT value;
        bool bNamed;
    };
    const SCase cases[] = {{"string", text, true}, {"number", number, false}, {"missing", missing, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IMoniker> pMoniker(new CFakeMoniker("x", c.value));
        TRef<IWideString> pName;
        m_pHelper->GetFriendlyName(pName.Receive(), pMoniker.Get());
        EXPECT_EQ(c.bNamed, bool(pName));
        if (c.bNamed) {
            EXPECT_EQ("Capture One", Text(pName.Get()));
        }
    }
}

TEST_F(DShowHelperTest, GetPinCountsByDirection) {
    TRef<IBaseFilter> pFilter = MakeFilter({{PINDIR_INPUT, "In", {}, {}},
                                            {PINDIR_OUTPUT, "Video", {kVideo}, {}},
                                            {PINDIR_INPUT, "In2", {}, {}}});
    struct SCase {
        const char* szWhat;
        PIN_DIRECTION dir;
        int32_t nIndex;
        int32_t nExpected;
        const char* szName;
    };
    const SCase cases[] = {
        {"first output", PINDIR_OUTPUT, 0, S_OK, "Video"},
        {"second output of one", PINDIR_OUTPUT, 1, S_FALSE, ""},
        {"second input", PINDIR_INPUT, 1, S_OK, "In2"},
        {"negative index", PINDIR_INPUT, -1, S_FALSE, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IPin> pPin;
        EXPECT_EQ(c.nExpected, m_pHelper->GetPin(pFilter.Get(), c.dir, pPin.Receive(), c.nIndex));
        const std::u16string name = PinNameOf(pPin.Get());
        EXPECT_EQ(c.szName, std::string(name.begin(), name.end()));
    }
    TRef<IPin> pPin;
    EXPECT_EQ(E_POINTER, m_pHelper->GetPin(nullptr, PINDIR_INPUT, pPin.Receive(), 0));
    EXPECT_EQ(2, m_pHelper->CountPins(pFilter.Get(), PINDIR_INPUT));
    EXPECT_EQ(1, m_pHelper->CountPins(pFilter.Get(), PINDIR_OUTPUT));
    EXPECT_EQ(3, m_pHelper->CountPins(pFilter.Get(), -1));
    EXPECT_EQ(0, m_pHelper->CountPins(nullptr, -1));
}

TEST_F(DShowHelperTest, MediaTypesOfPins) {
    TRef<IBaseFilter> pFilter = MakeFilter({{PINDIR_OUTPUT, "Data", {kText}, {}},
                                            {PINDIR_OUTPUT, "Sound", {kAudio}, {}},
                                            {PINDIR_OUTPUT, "Picture", {kMpeg2, kVideo}, {}}});
    int32_t nVideo = 0, nAudio = 0;
    EXPECT_EQ(S_OK, m_pHelper->FindVideoAudioPinIndexes(pFilter.Get(), &nVideo, &nAudio));
    EXPECT_EQ(2, nVideo);
    EXPECT_EQ(1, nAudio);
    // Without video the result is a failure, whatever audio was found.
    TRef<IBaseFilter> pAudioOnly = MakeSource(kAudio);
    EXPECT_EQ(E_FAIL, m_pHelper->FindVideoAudioPinIndexes(pAudioOnly.Get(), &nVideo, &nAudio));
    EXPECT_EQ(-1, nVideo);
    EXPECT_EQ(0, nAudio);
    EXPECT_EQ(E_POINTER, m_pHelper->FindVideoAudioPinIndexes(pFilter.Get(), nullptr, &nAudio));

    TRef<IPin> pPicture = Pin(pFilter.Get(), PINDIR_OUTPUT, 2);
    struct SCase {
        const char* szWhat;
        AM_MEDIA_TYPE pattern;
        int32_t nExpected;
    };
    const SCase cases[] = {
        {"all-zero pattern matches the first type", MakeMediaType(GUID_NULL, GUID_NULL, GUID_NULL), S_OK},
        {"major type of the second type", kVideo, S_OK},
        {"subtype alone", MakeMediaType(GUID_NULL, MEDIASUBTYPE_MPEG2_VIDEO, GUID_NULL), S_OK},
        {"no such major type", kAudio, E_FAIL},
        {"major type right, subtype wrong", MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, GUID_NULL), E_FAIL},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, m_pHelper->PinHasMediaType(pPicture.Get(), &c.pattern));
    }
    EXPECT_EQ(E_POINTER, m_pHelper->PinHasMediaType(nullptr, &kVideo));

    AM_MEDIA_TYPE* pType = nullptr;
    ASSERT_EQ(S_OK, m_pHelper->GetMediaType(pPicture.Get(), &pType, 1));
    EXPECT_TRUE(GuidEquals(MEDIATYPE_Video, pType->majortype));
    m_pHelper->DeleteMediaType(pType);
    EXPECT_EQ(E_FAIL, m_pHelper->GetMediaType(pPicture.Get(), &pType, 2));
    EXPECT_EQ(nullptr, pType);
    EXPECT_EQ(E_POINTER, m_pHelper->GetMediaType(nullptr, &pType, 0));
    m_pHelper->DeleteMediaType(nullptr);
    m_pHelper->FreeMediaType(nullptr);
}

TEST_F(DShowHelperTest, FreeMediaTypeReleasesFormatAndObject) {
    AM_MEDIA_TYPE type = kVideo;
    type.cbFormat = 16;
    type.pbFormat = static_cast<uint8_t*>(TaskMemAlloc(16));
    TRef<IBaseFilter> pHeld = MakeSource(kVideo);
    pHeld->AddRef();
    type.pUnk = pHeld.Get();
    const int32_t nRefs = pHeld->RefCount();
    m_pHelper->FreeMediaType(&type);
    EXPECT_EQ(nullptr, type.pbFormat);
    EXPECT_EQ(0u, type.cbFormat);
    EXPECT_EQ(nullptr, type.pUnk);
    EXPECT_EQ(nRefs - 1, pHeld->RefCount());
}

TEST_F(DShowHelperTest, ExclusionListHoldsAtMost1024) {
    GUID clsid = kFakeClsid;
    for (uint32_t i = 0; i < 1030; ++i) {
        clsid.Data1 = i;
        m_pHelper->AddExcludedFilter(clsid);
    }
    clsid.Data1 = 1023;
    EXPECT_TRUE(m_pHelper->IsExcludedFilter(clsid));
    clsid.Data1 = 1024;
    EXPECT_FALSE(m_pHelper->IsExcludedFilter(clsid));
}

TEST_F(DShowHelperTest, FilterNamesAndConnectedFilters) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    EXPECT_EQ("", FilterName(pSource.Get()));  // not in a graph: no name
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    EXPECT_EQ("Source", FilterName(pSource.Get()));
    EXPECT_EQ("", FilterName(nullptr));
    TRef<IPin> pOut = Pin(pSource.Get(), PINDIR_OUTPUT);
    TRef<IBaseFilter> pFound;
    EXPECT_FALSE(m_pHelper->GetConnectedFilter(pOut.Get(), pFound.Receive()));
    ASSERT_EQ(S_OK, pGraph->ConnectDirect(pOut.Get(), Pin(pSink.Get(), PINDIR_INPUT).Get(), nullptr));
    EXPECT_TRUE(m_pHelper->GetConnectedFilter(pOut.Get(), pFound.Receive()));
    EXPECT_EQ(pSink.Get(), pFound.Get());
}
