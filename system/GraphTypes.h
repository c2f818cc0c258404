// GraphTypes.h: the capture-graph layer's plain types: result codes, media types, pin directions,
// property values and the GUIDs the layer recognises.
#pragma once
#include <cstdint>

#include "kernel/Guid.h"
#include "kernel/IObject.h"

// The graph layer keeps the media framework's own result codes (0 success, 1 done, negative
// failure), so callers written for it compare the same numbers; everything else in the program
// uses the XRES_ family.
enum : int32_t {
    S_OK = 0,
    S_FALSE = 1,
    E_NOTIMPL = int32_t(0x80004001),
    E_NOINTERFACE = int32_t(0x80004002),
    E_POINTER = int32_t(0x80004003),
    E_FAIL = int32_t(0x80004005),
    E_OUTOFMEMORY = int32_t(0x8007000E),
    E_INVALIDARG = int32_t(0x80070057),
    VFW_E_INVALIDMEDIATYPE = int32_t(0x80040200),
    VFW_E_ALREADY_CONNECTED = int32_t(0x80040204),
    VFW_E_NOT_CONNECTED = int32_t(0x80040209),
    VFW_E_NOT_IN_GRAPH = int32_t(0x8004020F),
    VFW_E_CANNOT_CONNECT = int32_t(0x80040217),
    VFW_E_CANNOT_RENDER = int32_t(0x80040218),
    VFW_E_TYPE_NOT_ACCEPTED = int32_t(0x8004022A),
};
inline constexpr bool GraphSucceeded(int32_t nResult) noexcept { return nResult >= 0; }
inline constexpr bool GraphFailed(int32_t nResult) noexcept { return nResult < 0; }

// Memory handed between the graph layer and its callers (format blocks, media types, display
// names, property strings): whoever receives such a block frees it with TaskMemFree.
void* TaskMemAlloc(size_t nBytes) noexcept;
void TaskMemFree(void* p) noexcept;

// A media type: what flows over a connection. The format block is owned by the record (TaskMemAlloc;
// cbFormat bytes) and the object, when set, holds one reference.
struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    int32_t bFixedSizeSamples;
    int32_t bTemporalCompression;
    uint32_t lSampleSize;
    GUID formattype;
    IObject* pUnk;
    uint32_t cbFormat;
    uint8_t* pbFormat;
};

// Frees what the record owns (format block, object) and leaves it empty; null is accepted.
void FreeMediaTypeContents(AM_MEDIA_TYPE* pType) noexcept;
// Frees the record's contents and the record itself (made by NewMediaType); null is accepted.
void DeleteMediaTypeRecord(AM_MEDIA_TYPE* pType) noexcept;
// Copies rSource into rTarget (which owns nothing yet): a new format block, a new reference on the
// object. S_OK; E_OUTOFMEMORY, and then rTarget owns nothing.
[[nodiscard]] int32_t CopyMediaTypeContents(AM_MEDIA_TYPE& rTarget, const AM_MEDIA_TYPE& rSource) noexcept;
// A new record (TaskMemAlloc) holding a copy of rSource; null when memory runs out.
AM_MEDIA_TYPE* NewMediaType(const AM_MEDIA_TYPE& rSource) noexcept;
// A record with only the three GUIDs set.
AM_MEDIA_TYPE MakeMediaType(const GUID& major, const GUID& sub, const GUID& format) noexcept;
// True when every GUID of the pattern is all zero or equal to the type's.
bool MediaTypeMatches(const AM_MEDIA_TYPE& rPattern, const AM_MEDIA_TYPE& rType) noexcept;
bool IsNullGuid(const GUID& guid) noexcept;

// Pin directions.
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Names of filters and pins are at most this many characters with the terminating zero.
inline constexpr int32_t kGraphNameChars = 128;

// A pin's answer to QueryPinInfo; pFilter holds one reference for the caller (null for a pin whose
// filter is gone).
struct PIN_INFO {
    class IBaseFilter* pFilter;
    PIN_DIRECTION dir;
    char16_t achName[kGraphNameChars];
};

// A filter's answer to QueryFilterInfo; pGraph holds one reference for the caller (null when the
// filter is in no graph).
struct FILTER_INFO {
    char16_t achName[kGraphNameChars];
    class IFilterGraph* pGraph;
};

// Copies a zero-terminated name into a name field, cut to fit (null gives an empty name).
void CopyGraphName(char16_t (&aTarget)[kGraphNameChars], const char16_t* pszSource) noexcept;

// A property value of a property bag: empty, a 32-bit integer or a string (TaskMemAlloc,
// zero-terminated).
enum : uint16_t { VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8 };
struct VARIANT {
    uint16_t vt;
    int32_t lVal;
    char16_t* bstrVal;
};
void VariantInit(VARIANT* pValue) noexcept;
// Frees a string value and empties the value.
void VariantClear(VARIANT* pValue) noexcept;
// A zero-terminated copy of n characters in TaskMemAlloc memory; null when memory runs out.
char16_t* TaskStringCopy(const char16_t* pText, size_t nChars) noexcept;

// Creation contexts of GraphCreateInstance (what the platform calls the server context); the
// graph layer makes every class in the process whatever is asked.
enum : uint32_t { CLSCTX_INPROC_SERVER = 1, CLSCTX_ALL = 23 };

// GUIDs of the layer.
inline constexpr GUID MEDIATYPE_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_Text = {0x73747874, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_DVD_NAVIGATION = {0xE06D802E, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MEDIATYPE_DVD_ENCRYPTED_PACK = {0xED0B916A, 0x044D, 0x11D1, {0xAA, 0x78, 0x00, 0xC0, 0x4F, 0xC3, 0x1D, 0x60}};
inline constexpr GUID MEDIASUBTYPE_MPEG2_VIDEO = {0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The video capture device category: capture nodes of the machine.
inline constexpr GUID CLSID_VideoInputDeviceCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The TV tuner category: nodes that carry a tuner.
inline constexpr GUID KSCATEGORY_TVTUNER = {0xA799A800, 0xA46D, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4}};
// The system device enumerator.
inline constexpr GUID CLSID_SystemDeviceEnum = {0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// The filter graph.
inline constexpr GUID CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// The Null Renderer: a sink that takes any media type and drops it.
inline constexpr GUID CLSID_NullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// The tuner property set.
inline constexpr GUID PROPSETID_TUNER = {0x6A2E0605, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
