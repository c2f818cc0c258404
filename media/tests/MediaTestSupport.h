// MediaTestSupport.h: the media tests' fixture over the fake kernel of MediaFakes.h.
#pragma once
#include <gtest/gtest.h>

#include "media/tests/MediaFakes.h"

namespace mediatest {

// A fixture with the fake kernel and the three media services.
class MediaTest : public ::testing::Test {
protected:
    MediaTest() { FakeMediaServices(m_Kernel); }
    CMediaKernelScope m_Kernel;
};

}  // namespace mediatest
