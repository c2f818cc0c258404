// StringTemplate.h: CStringTemplate (781, "StringTemplate"), a parsed text template.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "files/IStringTemplate.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// One piece of a parsed template. Literal text has no name; the named kinds recompute their
// output from their value whenever the value changes. Buffers are shared between clones: they are
// only ever replaced in a part, never changed in place.
struct STemplatePart {
    enum EKind : uint8_t { EKind_Text, EKind_Variable, EKind_If, EKind_Add };
    struct SCase {
        TRef<IOrlimDataBuffer> pKey;     // null for an empty key
        TRef<IOrlimDataBuffer> pResult;  // null for an empty result
    };
    EKind eKind = EKind_Text;
    std::string sName;                // empty for literal text
    TRef<IOrlimDataBuffer> pValue;    // the caller's buffer; null when unset
    TRef<IOrlimDataBuffer> pOutput;   // what rendering emits; null emits nothing
    int32_t nTextFlag = 0;            // 1 when the value was set from a string
    std::vector<SCase> Cases;         // if-parts: the cases in text order
    TRef<IOrlimDataBuffer> pDefault;  // if-parts: the output when no key matches
    int64_t nAddend = 0;              // add-parts

    void Evaluate() noexcept;
    // The directive text of a named part, e.g. "%if%mode%on%Enabled%else%Other%".
    std::string GetSource() const;
};

// A new template per creation. The object lock guards every member and is held by every slot.
class CStringTemplate final
    : public TLockableObject<IStringTemplate, TClassInfo<IID_StringTemplate, 0, 437>> {
public:
    CStringTemplate() noexcept = default;
    ~CStringTemplate() override;

    // 781 and 1 with IStringTemplate; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Parse(const uint8_t* pBytes, int32_t nLength) override;
    int32_t Load(IWideString* pUrl) override;
    int32_t LoadFromBuffer(IOrlimDataBuffer* pBuffer) override;
    int32_t ParseString(const char* pszText) override;
    int32_t ParseWide(IWideString* pText) override;
    void Clone(IStringTemplate** ppOut) override;
    int32_t ClearVariables() override;
    int32_t SetVariableString(const char* pszName, const char* pszValue) override;
    int32_t SetVariableBuffer(const char* pszName, IOrlimDataBuffer* pValue) override;
    int32_t SetVariableText(const char* pszName, const void* pBytes, int32_t nLength) override;
    int32_t SetVariableSpan(const char* pszName, const SConstByteSpan& span) override;
    int32_t SetVariableInt(const char* pszName, int64_t nValue) override;
    int32_t SetVariableWide(const char* pszName, IWideString* pValue) override;
    int32_t SetCodePage(int32_t nCodePage) override;
    int32_t GetCodePage() override;
    void GetVariable(INarrowString** ppOut, const char* pszName, int32_t* pnTextFlag) override;
    bool HasVariable(const char* pszName) override;
    void GetVariableNames(IEnumerator** ppOut) override;
    int32_t ShowSources() override;
    int32_t FillUnset() override;
    int32_t AppendTo(CMemoryBlock* pBlock) override;
    void Render(IOrlimDataBuffer** ppOut) override;
    void RenderString(INarrowString** ppOut) override;
    int32_t SetVariable(const char* pszName, IOrlimDataBuffer* pValue, int32_t nTextFlag) override;
    int32_t GetLength() override;

private:
    // The caller holds the lock. Replaces the parts by those of the text; false when out of memory
    // (the template is then empty).
    bool ParseLocked(const uint8_t* pBytes, int32_t nLength) noexcept;
    // The caller holds the lock. Rebuilds the name index from the parts.
    bool IndexLocked() noexcept;
    // The text converted to the code page as a new buffer (null for an empty result).
    TRef<IOrlimDataBuffer> EncodeWide(IWideString* pText, int32_t nCodePage) noexcept;

    std::vector<STemplatePart> m_Parts;                          // in text order
    std::unordered_map<std::string, std::vector<int32_t>> m_Index;  // name -> indexes of its parts
    TRef<IOrlimSmartArray> m_pNameCache;  // built by GetVariableNames, dropped by Parse
    int32_t m_nCodePage = 65001;
};

// UTF-16 to UTF-8; false (rOut empty) on an unpaired surrogate.
bool Utf16ToUtf8Strict(const char16_t* pText, int32_t nLength, std::string& rOut);

// Binds CStringTemplate (781).
void RegisterStringTemplateClass() noexcept;
