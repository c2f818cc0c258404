// IInetURL.h: the URL object's interfaces: IInetURL (107, the part every URL parser offers),
// IInetURL2 (158, the whole internet URL) and the class priority (20) that URL parsers answer.
#pragma once
#include "core/IEnumerator.h"
#include "kernel/IObject.h"

class IWideString;
class IOrlimSmartArray;
class IOrlimSmartBank2;
class IOrlimSmartHashBank;

// A fixed number per class, answered by the URL parsers and the file-system drivers. Nothing in
// the program orders by it; it exists so that every parser class carries the same parts.
class IClassPriority : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ClassPriority;

    // Slot 2: the class's priority.
    virtual int32_t GetPriority() = 0;
};

// The slots every URL parser offers: take a text apart, write it back, and walk or change the
// path. A text is a wide string object; "none" is a null result. Out results carry one reference
// for the caller (null for none); string arguments are borrowed for the call.
//
// The path is a list of segments plus a folder flag: the flag is set when the path names a folder
// (its text ends with a separator). Segments are kept unescaped and escaped again when written.
class IInetURL : public IObject {
public:
    static constexpr InterfaceId kIid = IID_InetURL;

    // Slot 2: the path separator, '/'.
    virtual char16_t GetSeparator() = 0;
    // Slot 3: replaces the URL by the parts of pText (the form is described at TInetURL in
    // core/InetURL.h). XRES_OK; 1 when the last query pair had an empty name; XRES_INVALIDARG for
    // a null or empty text; XRES_BADURL when the text is not an internet URL of that form (the
    // parts stored before the failing step stay).
    [[nodiscard]] virtual int32_t Parse(IWideString* pText) = 0;
    // Slot 4: the URL as text: scheme, "://", user information, host, port, path and query.
    virtual void ToText(IWideString** ppOut) = 0;
    // Slot 5: the scheme, or none.
    virtual void GetScheme(IWideString** ppOut) = 0;
    // Slot 6: the last path segment whatever the folder flag; none without segments.
    virtual void GetFileName(IWideString** ppOut) = 0;
    // Slot 7: the escaped path: "/" before every segment when there is a host (joined by "/"
    // without one), and a closing "/" when the folder flag is set.
    virtual void GetPathText(IWideString** ppOut) = 0;
    // Slot 8: the object's own array of segments (not a copy: changing it changes the URL), or none.
    virtual void GetPathSegments(IOrlimSmartArray** ppOut) = 0;
    // Slot 9: the folder flag.
    virtual bool IsFolder() = 0;
    // Slot 10: adds the pieces of pText between '/' or '\' to the path (one leading separator is
    // skipped; empty pieces between two separators are kept); the folder flag follows whether the
    // text ends with a separator. XRES_OK; XRES_INVALIDARG for a null or empty text; the array's
    // failure when a segment cannot be added.
    [[nodiscard]] virtual int32_t AppendPath(IWideString* pText) = 0;
    // Slot 11: exactly AppendPath.
    [[nodiscard]] virtual int32_t AppendFileName(IWideString* pText) = 0;
    // Slot 12: drops the last segment and sets the folder flag. XRES_OK; -1 when the flag is set.
    [[nodiscard]] virtual int32_t RemoveFileName() = 0;
    // Slot 13: drops the last segment; the folder flag stays set. XRES_OK; -1 when it is clear.
    [[nodiscard]] virtual int32_t RemoveLastFolder() = 0;
};

// The whole internet URL: IInetURL (slots 0-13) followed by the parts it keeps besides the path.
// Query arguments keep the order in which they were added; their names compare case-sensitively.
// Every slot may be called from any thread: each takes the object's lock, except GetSeparator,
// Escape and Unescape, which read only the code page.
class IInetURL2 : public IInetURL {
public:
    static constexpr InterfaceId kIid = IID_InetURL2;

    // Slot 14: the host, or none. A bracketed IPv6 host keeps its brackets.
    virtual void GetHost(IWideString** ppOut) = 0;
    // Slot 15: the port, -1 when there is none.
    [[nodiscard]] virtual int32_t GetPort() = 0;
    // Slot 16: the user, or none.
    virtual void GetUser(IWideString** ppOut) = 0;
    // Slot 17: the password, or none.
    virtual void GetPassword(IWideString** ppOut) = 0;
    // Slot 18: the value of argument pName; none for a null or empty name, an absent name or when
    // there are no arguments.
    virtual void GetArgument(IWideString** ppOut, IWideString* pName) = 0;
    // Slot 19: an enumerator over the argument names in order, or none when no argument was added
    // since construction or the last Parse.
    virtual void GetArgumentNames(IEnumerator** ppOut) = 0;
    // Slot 20: a copy of the name-to-value bank (which carries no order); an empty bank when there
    // are no arguments; none when memory runs out.
    virtual void GetArguments(IOrlimSmartHashBank** ppOut) = 0;
    // Slot 21: for every key of pBank, in the bank's key order: AddArgument(key, value), or
    // RemoveArgument(key) when the bank holds none under it. XRES_OK; -1 for a null bank.
    [[nodiscard]] virtual int32_t SetArguments(IOrlimSmartBank2* pBank) = 0;
    // Slot 22: the text after '?' exactly as it stood in the last parsed text, or none.
    virtual void GetRawQuery(IWideString** ppOut) = 0;
    // Slot 23: the code page of the byte form of escaped characters (65001 at construction).
    virtual int32_t GetCodePage() = 0;
    // Slot 24: GetPathText followed by GetQueryText.
    virtual void GetPathAndQuery(IWideString** ppOut) = 0;
    // Slot 25: "?name=value&name=value" with names and values escaped ('=' also for an empty
    // value); the empty text without arguments.
    virtual void GetQueryText(IWideString** ppOut) = 0;
    // Slot 26: sets the scheme; null clears it. XRES_OK; XRES_INVALIDARG for an empty text or one
    // holding ':'.
    [[nodiscard]] virtual int32_t SetScheme(IWideString* pScheme) = 0;
    // Slot 27: sets the host (null clears it), unchecked. XRES_OK.
    virtual int32_t SetHost(IWideString* pHost) = 0;
    // Slot 28: sets the port; a value below -1 stores -1. XRES_OK; XRES_INVALIDARG above 65535
    // (the port stays).
    [[nodiscard]] virtual int32_t SetPort(int32_t nPort) = 0;
    // Slot 29: sets the user; null clears it. XRES_OK; XRES_INVALIDARG for an empty text or one
    // holding ':' or '@'.
    [[nodiscard]] virtual int32_t SetUser(IWideString* pUser) = 0;
    // Slot 30: sets the password; null clears it, the empty text is kept. XRES_OK;
    // XRES_INVALIDARG for a text holding ':' or '@'.
    [[nodiscard]] virtual int32_t SetPassword(IWideString* pPassword) = 0;
    // Slot 31: adds the argument at the end of the order (an existing one of that name is removed
    // first, so it moves to the end); a null value stores the empty text. XRES_OK; 1 for an empty
    // name (nothing changes); XRES_INVALIDARG for a null name.
    [[nodiscard]] virtual int32_t AddArgument(IWideString* pName, IWideString* pValue) = 0;
    // Slot 32: AddArgument for a name and a value that must both be given; an empty name is not
    // skipped here. XRES_OK; -1 for a null name or value.
    [[nodiscard]] virtual int32_t SetArgument(IWideString* pName, IWideString* pValue) = 0;
    // Slot 33: stores the code page, whatever its value. XRES_OK.
    virtual int32_t SetCodePage(int32_t nCodePage) = 0;
    // Slot 34: removes the argument (also when absent). XRES_OK; -1 for a null name or when there
    // are no arguments.
    [[nodiscard]] virtual int32_t RemoveArgument(IWideString* pName) = 0;
    // Slot 35: the text percent-escaped: A-Z a-z 0-9 and ! ' ( ) * , - . _ ~ | stay, every other
    // character becomes %XX for each byte of its code-page form. A text that needs no escape comes
    // back as the same object; null or empty gives the empty text.
    virtual void Escape(IWideString** ppOut, IWideString* pText) = 0;
    // Slot 36: the text with %XX, %uXXXX and '+' (a space) decoded through the code page; a '%'
    // without two (or, after 'u', four) hexadecimal digits stays as it is. A text without '%' and
    // '+' comes back as the same object; null or empty gives the empty text.
    virtual void Unescape(IWideString** ppOut, IWideString* pText) = 0;

    // ICloneable::Clone of this URL: an independent "InetURL" with the same parts (strings shared,
    // containers copied), with one reference; null when it cannot be made.
    TRef<IInetURL2> CloneURL() {
        ICloneable* pCloneable = QueryAs<ICloneable>(this);
        if (!pCloneable) return TRef<IInetURL2>();
        IObject* p = nullptr;
        pCloneable->Clone(&p);
        TRef<IObject> pClone = TRef<IObject>::Adopt(p);
        return QueryRef<IInetURL2>(pClone.Get());
    }
};
