// CoreFixture.h: a real kernel with the kernel's and the core library's classes bound.
#pragma once
#include "kernel/tests/KernelFixture.h"

using CCoreKernelScope = CKernelScope;
using CoreTest = KernelTest;
