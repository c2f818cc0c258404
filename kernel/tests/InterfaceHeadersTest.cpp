// InterfaceHeadersTest.cpp: the interface headers of the kernel's neighbours compile together, carry
// the right ids, share slots where one interface continues another, and keep the string layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <type_traits>

#include "agent/IApplication.h"
#include "core/IComparator.h"
#include "core/IOrlimMD5.h"
#include "core/IOrlimSmartList.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IOrlimXMLTag.h"
#include "core/ISmartFacets.h"
#include "core/IStream.h"
#include "core/IStringToStream.h"
#include "core/IWideString.h"
#include "files/ICloseNotifier.h"
#include "files/IFileSystem.h"
#include "files/IXMLLog.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/ISimpleThreadMonitor.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/ISystemInfo.h"
#include "kernel/ObjectBase.h"
#include "net/ISocketStream.h"
#include "system/IMeters.h"

namespace {

// Every id that other components create or query by: a wrong number here would make
// CreateInstance or QueryInterface miss without any compile error.
static_assert(IWideString::kIid == 119);
static_assert(INarrowString::kIid == 118);
static_assert(ISourceStream::kIid == 188);
static_assert(IBackBufferedSource::kIid == 192);
static_assert(IDestStream::kIid == 199);
static_assert(IRandomAccessDestStream::kIid == 198);
static_assert(ISeekableStream::kIid == 208);
static_assert(IBufferedReader::kIid == 191);
static_assert(IID_BufferedReader2 == 207);
static_assert(IComparator::kIid == 688);
static_assert(IKeyComparator::kIid == 1327);
static_assert(IOrlimSmartList::kIid == 699);
static_assert(IOrlimXMLTag::kIid == 184);
static_assert(IXMLAttributeWriter::kIid == 1414);
static_assert(IXMLAttributeReader::kIid == 1415);
static_assert(ITextWriter::kIid == 130);
static_assert(IStringToStream::kIid == 126);
static_assert(IDestStreamUser::kIid == 202);
static_assert(IOrlimToStringConverter::kIid == 122);
static_assert(ICloseNotifier::kIid == 62);
static_assert(IXMLLog::kIid == 549);
static_assert(IFileSystemDriver::kIid == 90);
static_assert(IFileSystem::kIid == 92);
static_assert(IFileSystemRead::kIid == 93);
static_assert(IFileSystemWrite::kIid == 100);
static_assert(IFileSystemManage::kIid == 97);
static_assert(IFileSystemLinks::kIid == 1356);
static_assert(IFileSystemList::kIid == 98);
static_assert(IFileSystemCache::kIid == 27);
static_assert(IDiskInfo::kIid == 108);
static_assert(IApplicationFolders::kIid == 752);
static_assert(IUserFolders::kIid == 94);
static_assert(ISystemFolders::kIid == 95);
static_assert(IFileInfo::kIid == 109);
static_assert(IProcessPaths::kIid == 102);
static_assert(ISocketStream::kIid == 148);
static_assert(ISleepWakerHolder::kIid == 1368);
static_assert(IHttpPageProvider::kIid == 169);
static_assert(IHttpServerCallbackParams::kIid == 167);
static_assert(IHttpRequest::kIid == 150);
static_assert(IHttpResponse::kIid == 152);
static_assert(ISimpleThreadMonitor::kIid == 1336);
static_assert(IOrlimMD5::kIid == 773);
static_assert(ISystemInfo::kIid == 43);
static_assert(IOrlimSystemInfoUtils::kIid == 788);
static_assert(IOrlimCPUMeter::kIid == 66);
static_assert(ICPULoad::kIid == 79);
static_assert(IOrlimMemMeter::kIid == 78);
static_assert(IProcessMemoryUsage::kIid == 80);
static_assert(ISystemDateTime::kIid == 35);
static_assert(IApplication::kIid == 36);

// Interfaces whose first slots are another interface's: the object answers both ids with one
// pointer, so the shared slots must come from the same base.
static_assert(std::is_base_of_v<ISourceStream, IBackBufferedSource>);
static_assert(std::is_base_of_v<IBackBufferedSource, ISocketStream>);
static_assert(std::is_base_of_v<IDestStream, IRandomAccessDestStream>);
static_assert(std::is_base_of_v<IComparator, IKeyComparator>);
static_assert(std::is_base_of_v<IOrlimSmartList, IOrlimXMLTag>);
static_assert(std::is_base_of_v<ISmartAdd, IOrlimXMLTag>);  // the child list's Add
static_assert(std::is_base_of_v<ITextWriter, IStringToStream>);
static_assert(std::is_base_of_v<IFileSystemRead, IFileSystem>);
static_assert(std::is_base_of_v<IFileSystemManage, IFileSystemLinks>);
static_assert(std::is_base_of_v<IHttpPageProvider, IXMLLog>);
static_assert(std::is_base_of_v<IHttpPageProvider, ISimpleThreadMonitor>);
static_assert(std::is_base_of_v<IHttpPageProvider, IOrlimSystemInfoUtils>);

// Facets are bare tables, never objects of their own: QueryInterface cannot hand one out.
static_assert(!std::is_base_of_v<IObject, ISmartCount>);
static_assert(!std::is_base_of_v<IObject, ISmartFirst>);
// Plain callbacks have no count either: the notifier and the log keep raw pointers to them.
static_assert(!std::is_base_of_v<IObject, ICloseListener>);
static_assert(!std::is_base_of_v<IObject, IXMLLogRanker>);

static_assert(sizeof(DateTimeRecord) == 8 * sizeof(int32_t));

// A wide string object as the string constructor lays it out: interface header, then the
// character pointer and the length, which all code reads without a call.
class CLayoutWideString final : public IWideString {
public:
    explicit CLayoutWideString(const char16_t* pText, int32_t nLength) {
        m_pChars = pText;
        m_nLength = nLength;
    }
    void Destroy() override {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Object || nId == IID_WideString) ? this : nullptr;
    }
    uint64_t GetHash() override { return 0; }
    bool Equals(IObject*) override { return false; }
};

class CLayoutNarrowString final : public INarrowString {
public:
    void Destroy() override {}
    IObject* QueryInterface(InterfaceId) override { return nullptr; }
    uint64_t GetHash() override { return 0; }
    int32_t Compare(IObject*) override { return -1; }
};

TEST(InterfaceHeaders, StringTextFollowsTheInterfaceHeader) {
    // The interface header is the vtable pointer and the count pointer.
    const ptrdiff_t nHeader = 2 * ptrdiff_t(sizeof(void*));

    const char16_t szText[] = u"abc";
    CLayoutWideString wide(szText, 3);
    const char* pWide = reinterpret_cast<const char*>(static_cast<IObject*>(&wide));
    EXPECT_EQ(reinterpret_cast<const char*>(&wide.m_pChars) - pWide, nHeader);
    EXPECT_EQ(reinterpret_cast<const char*>(&wide.m_nLength) - pWide, nHeader + ptrdiff_t(sizeof(void*)));
    EXPECT_EQ(wide.m_pChars[wide.m_nLength], u'\0');

    CLayoutNarrowString narrow;
    const char* pNarrow = reinterpret_cast<const char*>(static_cast<IObject*>(&narrow));
    EXPECT_EQ(reinterpret_cast<const char*>(&narrow.m_pChars) - pNarrow, nHeader);
    EXPECT_EQ(reinterpret_cast<const char*>(&narrow.m_nLength) - pNarrow,
              nHeader + ptrdiff_t(sizeof(void*)));
}

// A text writer with its destination part, built the way components are (one count behind both
// interfaces), to check that the composite's accessor reaches the part and shares the count.
class CFakeTextWriter final : public TObject<IStringToStream, IDestStreamUser> {
public:
    explicit CFakeTextWriter(bool bAnswersDestination) : m_bAnswersDestination(bAnswersDestination) {}
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case IID_StringToStream:
            case IID_TextWriter:
                return Iface<IStringToStream>();
            case IID_DestStreamUser:
                return m_bAnswersDestination ? Iface<IDestStreamUser>() : nullptr;
            default:
                return nullptr;
        }
    }
    int32_t WriteText(const char16_t*, int32_t) override { return XRES_OK; }
    int32_t WriteString(IWideString*) override { return XRES_OK; }
    int32_t SetCodePage(int32_t) override { return XRES_OK; }
    int32_t WriteChar(char16_t) override { return XRES_OK; }
    int32_t WriteInt(int32_t) override { return XRES_OK; }
    int32_t WriteUIntRadix(uint32_t, int32_t) override { return XRES_OK; }
    int32_t WriteFormatted(const char16_t*, va_list) override { return XRES_OK; }
    int32_t SetDestination(IDestStream* pDest) override {
        m_pDest = pDest;
        return XRES_OK;
    }

    IDestStream* m_pDest = nullptr;

private:
    bool m_bAnswersDestination;
};

TEST(InterfaceHeaders, CompositeAccessorReachesItsPart) {
    struct Case {
        const char* szWhat;
        bool bAnswersDestination;
    };
    const Case kCases[] = {
        {"the part is answered", true},
        // An object without the part gives null, never a pointer into the wrong interface.
        {"the part is missing", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IStringToStream> pWriter(new (std::nothrow) CFakeTextWriter(c.bAnswersDestination));
        ASSERT_TRUE(pWriter);
        IDestStreamUser* pUser = pWriter->DestinationUser();
        if (!c.bAnswersDestination) {
            EXPECT_EQ(pUser, nullptr);
            continue;
        }
        ASSERT_NE(pUser, nullptr);
        EXPECT_EQ(pUser->SetDestination(nullptr), XRES_OK);
        // The accessor adds no reference: both interfaces see the writer's one count.
        EXPECT_EQ(pUser->RefCount(), 1);
        EXPECT_EQ(pWriter->RefCount(), 1);
    }
}

}  // namespace
