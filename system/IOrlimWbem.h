// IOrlimWbem.h: the machine-management query door (76) and its result rows (77).
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IEnumerator;
class IOrlimSmartArray;

// One result object of a query: named properties, each with zero or more values as texts
// (numbers as decimal texts). Rows are immutable; every method may be called from any thread.
class IWbemRow : public IObject {
public:
    static constexpr InterfaceId kIid = IID_WbemRow;

    // Slot 2: the first value of the property as text, or pDefault (shared) when it has none.
    virtual void GetText(IWideString** ppOut, const char16_t* szName, IWideString* pDefault) = 0;
    // Slot 3: the first value read as a 64-bit decimal, or nDefault when there is none or it
    // does not parse.
    virtual int64_t GetInt64(const char16_t* szName, int64_t nDefault) = 0;
    // Slot 4: a new array of every value of the property as text (empty when it has none).
    virtual void GetValues(IOrlimSmartArray** ppOut, const char16_t* szName) = 0;
    // Slot 5: an enumerator over the names of the row's properties.
    virtual void GetPropertyNames(IEnumerator** ppOut) = 0;
};

// Runs "SELECT a, b FROM Class" and "SELECT * FROM Class" queries over the classes the program
// asks for, answered from the operating system's own files. Queries on one object are
// serialised by its lock; different objects query in parallel.
class IOrlimWbem : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimWbem;

    // Slot 2: an enumerator over the rows (IWbemRow) of one query; empty when the query cannot
    // be parsed, names a class without a source, or its source cannot be read. The text is
    // borrowed for the call.
    virtual void Query(IEnumerator** ppOut, IWideString* pQuery) = 0;
};
