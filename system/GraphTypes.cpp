// GraphTypes.cpp: media-type records, property values and the layer's task memory.
#include "system/GraphTypes.h"

#include <cstring>
#include <new>

void* TaskMemAlloc(size_t nBytes) noexcept { return ::operator new(nBytes == 0 ? 1 : nBytes, std::nothrow); }

void TaskMemFree(void* p) noexcept {
    if (p) ::operator delete(p);
}

void FreeMediaTypeContents(AM_MEDIA_TYPE* pType) noexcept {
    if (!pType) return;
    if (pType->pbFormat) TaskMemFree(pType->pbFormat);
    pType->pbFormat = nullptr;
    pType->cbFormat = 0;
    if (pType->pUnk) {
        IObject* p = pType->pUnk;
        pType->pUnk = nullptr;
        p->Release();
    }
}

void DeleteMediaTypeRecord(AM_MEDIA_TYPE* pType) noexcept {
    if (!pType) return;
    FreeMediaTypeContents(pType);
    TaskMemFree(pType);
}

int32_t CopyMediaTypeContents(AM_MEDIA_TYPE& rTarget, const AM_MEDIA_TYPE& rSource) noexcept {
    rTarget = rSource;
    rTarget.pbFormat = nullptr;
    rTarget.cbFormat = 0;
    if (rSource.cbFormat > 0 && rSource.pbFormat) {
        rTarget.pbFormat = static_cast<uint8_t*>(TaskMemAlloc(rSource.cbFormat));
        if (!rTarget.pbFormat) {
            rTarget.pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(rTarget.pbFormat, rSource.pbFormat, rSource.cbFormat);
        rTarget.cbFormat = rSource.cbFormat;
    }
    if (rTarget.pUnk) rTarget.pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* NewMediaType(const AM_MEDIA_TYPE& rSource) noexcept {
    auto* pType = static_cast<AM_MEDIA_TYPE*>(TaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pType) return nullptr;
    if (GraphFailed(CopyMediaTypeContents(*pType, rSource))) {
        TaskMemFree(pType);
        return nullptr;
    }
    return pType;
}

AM_MEDIA_TYPE MakeMediaType(const GUID& major, const GUID& sub, const GUID& format) noexcept {
    AM_MEDIA_TYPE type{};
    type.majortype = major;
    type.subtype = sub;
    type.formattype = format;
    return type;
}

bool IsNullGuid(const GUID& guid) noexcept { return GuidEquals(guid, GUID_NULL); }

bool MediaTypeMatches(const AM_MEDIA_TYPE& rPattern, const AM_MEDIA_TYPE& rType) noexcept {
    auto fits = [](const GUID& pattern, const GUID& value) { return IsNullGuid(pattern) || GuidEquals(pattern, value); };
    return fits(rPattern.majortype, rType.majortype) && fits(rPattern.subtype, rType.subtype) &&
           fits(rPattern.formattype, rType.formattype);
}

void CopyGraphName(char16_t (&aTarget)[kGraphNameChars], const char16_t* pszSource) noexcept {
    int32_t n = 0;
    if (pszSource) {
        while (n < kGraphNameChars - 1 && pszSource[n]) {
            aTarget[n] = pszSource[n];
            ++n;
        }
    }
    aTarget[n] = 0;
}

void VariantInit(VARIANT* pValue) noexcept {
    if (!pValue) return;
    pValue->vt = VT_EMPTY;
    pValue->lVal = 0;
    pValue->bstrVal = nullptr;
}

void VariantClear(VARIANT* pValue) noexcept {
    if (!pValue) return;
    if (pValue->vt == VT_BSTR) TaskMemFree(pValue->bstrVal);
    VariantInit(pValue);
}

char16_t* TaskStringCopy(const char16_t* pText, size_t nChars) noexcept {
    auto* p = static_cast<char16_t*>(TaskMemAlloc((nChars + 1) * sizeof(char16_t)));
    if (!p) return nullptr;
    if (nChars) std::memcpy(p, pText, nChars * sizeof(char16_t));
    p[nChars] = 0;
    return p;
}
