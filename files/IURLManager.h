// IURLManager.h: the URL manager (106), one front end over every URL parser kind.
#pragma once
#include "core/IInetURL.h"

// Takes any location text apart: Parse offers the text to the URL parser kinds of 107 in kind
// order and keeps the first that accepts it; slots 2 to 13 then answer as that parser's IInetURL
// slots (the manager stands wherever an IInetURL is expected), and answer 0, none or -1 while no
// parser is chosen. Every slot takes the manager's lock and calls the parser under it.
class IURLManager : public IInetURL {
public:
    static constexpr InterfaceId kIid = IID_URLManager;

    // Slot 3 (Parse): XRES_FAIL for a null or empty text (the chosen parser stays); else the chosen
    // parser is dropped and the kinds are tried: the first result >= 0 keeps that parser and is
    // returned; XRES_BADURL when every kind refused; another negative result of a parser ends the
    // search and is returned, with no parser chosen.
    // Slot 6 (GetFileName) is the last element; slot 8 (GetPathSegments) the path elements.

    // Slot 14: the chosen parser with one reference, or null.
    virtual void GetParser(IInetURL** ppOut) = 0;
    // Slot 15: the innermost folder's name: the last segment of a folder, the one before the last
    // of a file; none with fewer segments or no parser.
    virtual void GetFolderName(IWideString** ppOut) = 0;
    // Slot 16: for a file, the path text up to and including its last separator; none for a
    // folder, a text without a separator, or no parser.
    virtual void GetFolderText(IWideString** ppOut) = 0;

    void GetLastElement(IWideString** ppOut) { GetFileName(ppOut); }
    void GetPathElements(IOrlimSmartArray** ppOut) { GetPathSegments(ppOut); }
};
