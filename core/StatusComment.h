// StatusComment.h: the status comment of any object, with a default text.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// *ppOut = the comment pObject gives through IStatusComment; when it gives none (or answers no
// such interface, or is null), szDefault made into a string, or null without a default.
void MakeStatusComment(IWideString** ppOut, IObject* pObject, const char16_t* szDefault) noexcept;
