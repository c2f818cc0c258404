// StatusComment.cpp: an object's status comment or a default text.
#include "core/StatusComment.h"

#include "core/IStatusComment.h"
#include "core/IWideString.h"
#include "kernel/StringRef.h"

void MakeStatusComment(IWideString** ppOut, IObject* pObject, const char16_t* szDefault) noexcept {
    *ppOut = nullptr;
    if (IStatusComment* pComment = QueryAs<IStatusComment>(pObject)) {
        pComment->GetStatusComment(ppOut);
        if (*ppOut) return;
    }
    if (!szDefault) return;
    TRef<IWideString> p;
    MakeWideString(p, szDefault);
    *ppOut = p.Detach();
}
