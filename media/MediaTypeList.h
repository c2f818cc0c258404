// MediaTypeList.h: the list of output types a filter answers when it offers a single type.
#pragma once
#include "core/IOrlimSmartArray.h"
#include "kernel/ObjectBase.h"

// Fills *ppOut with a new array holding pType, or an empty array when pType is null; leaves it null
// when no array can be made. The caller has cleared *ppOut.
inline void ListOfOneType(IObject* pType, IOrlimSmartArray** ppOut) {
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    if (pType) (void)pArray->Add(pType);
    *ppOut = pArray.Detach();
}
