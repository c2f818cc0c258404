// EnumeratorCursor.h: the cursor moves shared by enumerators over an indexed snapshot.
#pragma once
#include <cstdint>

#include "platform/XResult.h"

// The cursor stands at -1 before the first item and after the last; nCount is the snapshot's count.
// The caller holds whatever lock guards the cursor.

// Steps to the next item; past the last it goes back before the first and answers false.
inline bool EnumeratorMoveNext(int32_t& nCursor, int32_t nCount) noexcept {
    if (nCursor + 1 < nCount) {
        ++nCursor;
        return true;
    }
    nCursor = -1;
    return false;
}

// Steps to the previous item; from before the first it goes to the last. XRES_BADINDEX when the
// snapshot is empty or the cursor left the first item.
inline int32_t EnumeratorMovePrev(int32_t& nCursor, int32_t nCount) noexcept {
    if (nCount == 0) {
        nCursor = -1;
        return XRES_BADINDEX;
    }
    if (nCursor < 0) {
        nCursor = nCount - 1;
        return XRES_OK;
    }
    --nCursor;
    return nCursor >= 0 ? XRES_OK : XRES_BADINDEX;
}
