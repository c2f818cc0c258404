// IOrlimDBTable.h: a database table that answers lookups asynchronously.
#pragma once
#include "kernel/IObject.h"

class IDelegate;

// A table of keyed objects whose lookups complete later, on a thread of the table's choice. No
// class of the program implements it; the completion wrappers of kernel/OrlimDBTableAsync.h call
// it. Tables are handed over directly, never created by id.
class IOrlimDBTable : public IObject {
public:
    static constexpr InterfaceId kIid = IID_None;  // a role: handed over, never asked for by id

    // Slot 2: always 1.
    virtual int32_t Reserved() = 0;
    // Slot 3: starts the lookup of pKey. When it answers, the table sets the argument of
    // pCompletion (an object-function delegate, CObjectFunctionDelegate) to the object found (null
    // when there is none) and invokes it once. pUser (may be null) is the caller's object, which the
    // table keeps alive until then. XRES_OK when the lookup was started (the delegate is invoked later), a
    // negative code when it was not (the delegate is then never invoked).
    [[nodiscard]] virtual int32_t FindAsync(IObject* pKey, IDelegate* pCompletion, IObject* pUser) = 0;
    // Slot 4: takes pValue (a reference is added) as the table's answer to a computed request.
    // XRES_OK, or a negative code.
    [[nodiscard]] virtual int32_t PutComputed(IObject* pValue) = 0;
};
