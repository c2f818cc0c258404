// Formatter.h: the pieces of the string builder's formatter that stand on their own (the 'f' directive).
#pragma once
#include "kernel/StringBuilder.h"

// Appends a double as the formatter's "%f" writes it: "-" for a negative value, the integer part
// in decimal, ".", then the fraction's first five decimal digits (truncated, with leading zeros).
// NaN appends "nan" and infinities "inf" or "-inf"; integer parts beyond 64 bits are written with
// all their digits.
void AppendFormattedDouble(CStringBuilder& builder, double dValue) noexcept;
