// IStringTemplate.h: a text with %name%, %if% and %add% directives, parsed once and rendered often (781).
#pragma once
#include "kernel/IObject.h"

class CMemoryBlock;
class IEnumerator;
class INarrowString;
class IOrlimDataBuffer;
class IWideString;
struct SConstByteSpan;

// A template works on bytes in one code page (65001 by default; 1200 is UTF-16LE). Variable names
// are NUL-terminated narrow texts. Values are data buffers held by reference: a buffer given to
// SetVariableBuffer is kept, not copied, so the caller must not change it afterwards. Every slot
// takes the template's own lock, so one template may be used from several threads.
//
// Directives: "%%" is one '%'; "%name%" (1 to 100 bytes of A-Z a-z 0-9 - . : _) a variable;
// "%if%name%key%result%...else%default%" a choice whose keys match the value without ASCII case;
// "%add%name%number%" the value plus the number. Any other '%' is literal text.
class IStringTemplate : public IObject {
public:
    static constexpr InterfaceId kIid = IID_StringTemplate;
    // Slot 2: drops the parts and parses the bytes anew. XRES_OK; XRES_FAIL for null bytes.
    [[nodiscard]] virtual int32_t Parse(const uint8_t* pBytes, int32_t nLength) = 0;
    // Slot 3: reads the whole file at the URL and parses it. XRES_FAIL when it does not open.
    [[nodiscard]] virtual int32_t Load(IWideString* pUrl) = 0;
    // Slot 4: parses the buffer's bytes. XRES_FAIL for a null buffer.
    [[nodiscard]] virtual int32_t LoadFromBuffer(IOrlimDataBuffer* pBuffer) = 0;
    // Slot 5: parses the NUL-terminated text. XRES_FAIL for null.
    [[nodiscard]] virtual int32_t ParseString(const char* pszText) = 0;
    // Slot 6: parses the text converted to the code page (an unpaired surrogate gives an empty
    // template in UTF-8). XRES_FAIL for null.
    [[nodiscard]] virtual int32_t ParseWide(IWideString* pText) = 0;
    // Slot 7: a new template with the same code page whose parts are copies of these; values and
    // outputs are shared (they are only ever replaced, never changed in place). Null when out of
    // memory.
    virtual void Clone(IStringTemplate** ppOut) = 0;
    // Slot 8: unsets every variable. XRES_OK.
    virtual int32_t ClearVariables() = 0;
    // Slot 9: the string's bytes copied (text flag 1); null or empty unsets. XRES_OK; XRES_NOTFOUND
    // when no part has the name.
    virtual int32_t SetVariableString(const char* pszName, const char* pszValue) = 0;
    // Slot 10: keeps a reference to the buffer itself (text flag 0). Results as SetVariable.
    virtual int32_t SetVariableBuffer(const char* pszName, IOrlimDataBuffer* pValue) = 0;
    // Slot 11: the bytes copied (text flag 0); nLength 0 or less unsets. Results as SetVariable.
    virtual int32_t SetVariableText(const char* pszName, const void* pBytes, int32_t nLength) = 0;
    // Slot 12: SetVariableText of the span.
    virtual int32_t SetVariableSpan(const char* pszName, const SConstByteSpan& span) = 0;
    // Slot 13: the decimal text of the number. Results as SetVariable.
    virtual int32_t SetVariableInt(const char* pszName, int64_t nValue) = 0;
    // Slot 14: the text converted to the code page (text flag 1 in UTF-8); null or empty unsets.
    virtual int32_t SetVariableWide(const char* pszName, IWideString* pValue) = 0;
    // Slot 15: the code page of later conversions. XRES_OK.
    virtual int32_t SetCodePage(int32_t nCodePage) = 0;
    // Slot 16: the code page.
    virtual int32_t GetCodePage() = 0;
    // Slot 17: the value of the first part with the name as a narrow string, null when unset or
    // unknown; *pnTextFlag (when given) gets that part's text flag, 0 when there is no such part.
    virtual void GetVariable(INarrowString** ppOut, const char* pszName, int32_t* pnTextFlag) = 0;
    // Slot 18: true when a part has the name.
    virtual bool HasVariable(const char* pszName) = 0;
    // Slot 19: an enumerator of the distinct names as narrow strings, in order of first use.
    virtual void GetVariableNames(IEnumerator** ppOut) = 0;
    // Slot 20: every named part renders its own directive text from now on. XRES_OK.
    virtual int32_t ShowSources() = 0;
    // Slot 21: every named part without output renders "%name%". XRES_OK.
    virtual int32_t FillUnset() = 0;
    // Slot 22: appends the rendering to the block; the number of bytes appended, XRES_FAIL when
    // the block cannot grow (it then keeps its old content).
    virtual int32_t AppendTo(CMemoryBlock* pBlock) = 0;
    // Slot 23: a new buffer holding the rendering; null when out of memory.
    virtual void Render(IOrlimDataBuffer** ppOut) = 0;
    // Slot 24: the rendering as a narrow string.
    virtual void RenderString(INarrowString** ppOut) = 0;
    // Slot 25: gives every part with the name the value (the same buffer reference, or null to
    // unset) and the flag. XRES_OK; XRES_NOTFOUND for a null name or one no part has.
    virtual int32_t SetVariable(const char* pszName, IOrlimDataBuffer* pValue, int32_t nTextFlag) = 0;
    // Slot 26: the length of the rendering in bytes.
    virtual int32_t GetLength() = 0;
};
