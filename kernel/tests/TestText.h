// TestText.h: the text of a wide string object as a std::u16string, for comparisons in tests.
#pragma once
#include <cstddef>
#include <string>

#include "core/IWideString.h"

// The text of p; empty for null.
inline std::u16string Text(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}

// The text of p; "<none>" for null, for checks that must tell a missing string from an empty one.
inline std::u16string TextOrNone(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(u"<none>");
}
