// HttpFixture.h: a kernel with the http library's classes bound, and a leak check around each test.
#pragma once
#include <gtest/gtest.h>

#include "core/IWideString.h"
#include "http/HttpRegistration.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"

// Binds the http classes before the kernel of the fixture is built.
struct CHttpClassesBound {
    CHttpClassesBound() { RegisterHttpClasses(); }
};

// Each test gets its own kernel; objects still alive at the end of a test are reported as leaked.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cached empty strings are made once; the count taken after them shows leaks only.
        TRef<IWideString> pWide;
        MakeEmptyWideString(pWide);
        TRef<INarrowString> pNarrow;
        MakeEmptyNarrowString(pNarrow);
        m_nKernelRefs = m_Kernel.SettledRefCount();
    }
    void TearDown() override { EXPECT_EQ(m_nKernelRefs, m_Kernel.SettledRefCount()) << "objects leaked"; }

    CHttpClassesBound m_Bound;
    CKernelScope m_Kernel;
    int32_t m_nKernelRefs = 0;
};
