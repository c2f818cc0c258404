// SmartDataTest.cpp: SMART pages built by the test, the identity strings, the status rule and the
// pass-through command bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/IWideString.h"
#include "kernel/tests/KernelFixture.h"
#include "system/SmartData.h"
#include "system/SystemRegistration.h"

namespace {
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }

// Writes s as an ATA string: padded with blanks to nLength, the bytes of each word swapped.
void PutAtaString(uint8_t* p, const std::string& s, int32_t nLength) {
    std::string padded = s;
    padded.resize(size_t(nLength), ' ');
    for (int32_t i = 0; i < nLength; i += 2) {
        p[i] = uint8_t(padded[size_t(i) + 1]);
        p[i + 1] = uint8_t(padded[size_t(i)]);
    }
}

struct SEntry {
    uint8_t nId;
    uint64_t nRaw;
    uint8_t nThreshold;
};

// A disk that answers the exchange with pages made from a list of entries (id 0 leaves a hole).
class CFakeDisk final : public IAtaSmartDevice {
public:
    bool Open(int32_t nDrive) override {
        m_nOpened = nDrive;
        return m_bOpens;
    }
    bool Command(const SAtaCommand& cmd, uint8_t* p) override {
        m_Commands.push_back(cmd.nCommand == 0xB0 ? cmd.nFeatures : cmd.nCommand);
        if (p) std::memset(p, 0, 512);
        if (cmd.nCommand == 0xEC) {
            PutAtaString(p + 20, "   SER-1", 20);  // leading blanks go too
            PutAtaString(p + 46, "FW1.0", 8);
            PutAtaString(p + 54, "Fixture Disk Model", 40);
            return m_bIdentifies;
        }
        if (cmd.nFeatures == 0xD0) {
            for (size_t i = 0; i < m_Entries.size(); ++i) {
                uint8_t* e = p + 2 + i * 12;
                e[0] = m_Entries[i].nId;
                e[1] = 0x33;
                e[3] = 100;
                e[4] = 90;
                for (int b = 0; b < 6; ++b) e[5 + b] = uint8_t(m_Entries[i].nRaw >> (8 * b));
            }
            return m_bAttributes;
        }
        if (cmd.nFeatures == 0xD1) {
            for (size_t i = 0; i < m_Entries.size(); ++i) {
                p[2 + i * 12] = m_Entries[i].nId;
                p[2 + i * 12 + 1] = m_Entries[i].nThreshold;
            }
            return true;
        }
        return cmd.nFeatures == 0xD8;
    }
    void Close() override { ++m_nClosed; }

    std::vector<SEntry> m_Entries;
    bool m_bOpens = true;
    bool m_bIdentifies = true;
    bool m_bAttributes = true;
    int32_t m_nOpened = -1;
    int32_t m_nClosed = 0;
    std::vector<uint8_t> m_Commands;
};

std::vector<const CSmartAttribute*> Attributes(const SmartInfo& info) {
    std::vector<const CSmartAttribute*> out;
    if (!info.m_pAttributes) return out;
    for (int32_t i = 0; i < static_cast<ISmartArrayCount*>(info.m_pAttributes.Get())->Count(); ++i) {
        TRef<IObject> p;
        static_cast<ISmartArrayCount*>(info.m_pAttributes.Get())->GetAt(p.Receive(), i);
        out.push_back(AsSmartAttribute(p.Get()));
    }
    return out;
}
}  // namespace

TEST(SmartDataTest, ReadsIdentityAttributesAndThresholdsByTablePosition) {
    CKernelScope kernel;
    CFakeDisk disk;
    // The id-0 entry in the middle must not shift the threshold of the entry after it.
    disk.m_Entries = {{5, 0, 36}, {0, 0, 0}, {194, 0x0000001E002A, 0}, {197, 1, 12}};
    SmartInfo info;
    ReadSmartInfo(disk, 3, info);
    EXPECT_EQ(3, disk.m_nOpened);
    EXPECT_EQ(1, disk.m_nClosed);
    EXPECT_EQ((std::vector<uint8_t>{0xD8, 0xEC, 0xD0, 0xD1}), disk.m_Commands);
    EXPECT_EQ(u"Fixture Disk Model", Text(info.m_sModel.Get()));
    EXPECT_EQ(u"SER-1", Text(info.m_sSerial.Get()));
    EXPECT_EQ(u"FW1.0", Text(info.m_sFirmware.Get()));
    const auto a = Attributes(info);
    ASSERT_EQ(3u, a.size());
    EXPECT_EQ(5, a[0]->m_nId);
    EXPECT_EQ(36, a[0]->m_nThreshold);
    EXPECT_EQ(0x33, a[0]->m_nFlags);
    EXPECT_EQ(100, a[0]->m_nValue);
    EXPECT_EQ(90, a[0]->m_nWorst);
    EXPECT_EQ(194, a[1]->m_nId);
    EXPECT_EQ(0x0000001E002Au, a[1]->m_nRaw);
    EXPECT_EQ(0, a[1]->m_nThreshold);
    EXPECT_EQ(197, a[2]->m_nId);
    EXPECT_EQ(12, a[2]->m_nThreshold);
}

TEST(SmartDataTest, FailuresKeepWhatWasRead) {
    CKernelScope kernel;
    CFakeDisk closed;
    closed.m_bOpens = false;
    SmartInfo none;
    ReadSmartInfo(closed, 0, none);
    EXPECT_FALSE(none.m_sModel);
    EXPECT_EQ(EDiskStatus_Unknown, SmartStatus(none));

    CFakeDisk noIdentify;
    noIdentify.m_bIdentifies = false;
    SmartInfo info;
    ReadSmartInfo(noIdentify, 0, info);
    EXPECT_FALSE(info.m_sModel);
    EXPECT_FALSE(info.m_pAttributes);  // no identify, no attributes either

    CFakeDisk noAttributes;
    noAttributes.m_bAttributes = false;
    SmartInfo identified;
    ReadSmartInfo(noAttributes, 0, identified);
    EXPECT_TRUE(identified.m_sModel);
    EXPECT_FALSE(identified.m_pAttributes);
    EXPECT_EQ(std::u16string(u"unknown"), SmartStatusText(SmartStatus(identified)));
}

TEST(SmartDataTest, StatusRule) {
    CKernelScope kernel;
    struct Case {
        const char* szWhat;
        std::vector<SEntry> entries;
        int32_t nStatus;
        const char16_t* szText;
    };
    const Case kCases[] = {
        {"all raw values 0", {{5, 0, 0}, {197, 0, 0}, {187, 0, 0}}, EDiskStatus_Healthy, u"healthy"},
        {"5 then 197", {{5, 8, 0}, {197, 1, 0}}, EDiskStatus_Warning, u"warning"},
        {"197 then 5", {{197, 1, 0}, {5, 8, 0}}, EDiskStatus_Reallocated, u"reallocated"},
        {"187 after both", {{5, 8, 0}, {197, 1, 0}, {187, 1, 0}}, EDiskStatus_Failed, u"failed"},
        {"other ids do not count", {{1, 99, 0}, {9, 12345, 0}, {194, 40, 0}}, EDiskStatus_Healthy, u"healthy"},
        {"198 and 200 warn too", {{198, 1, 0}}, EDiskStatus_Warning, u"warning"},
        {"200", {{200, 1, 0}}, EDiskStatus_Warning, u"warning"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CFakeDisk disk;
        disk.m_Entries = c.entries;
        SmartInfo info;
        ReadSmartInfo(disk, 0, info);
        EXPECT_EQ(c.nStatus, SmartStatus(info));
        EXPECT_EQ(std::u16string(c.szText), SmartStatusText(SmartStatus(info)));
    }
}

TEST(SmartDataTest, AtaStrings) {
    CKernelScope kernel;
    struct Case {
        const char* szBytes;  // as the device stores them: words swapped
        int32_t nLength;
        const char16_t* szExpected;
    };
    const Case kCases[] = {
        {"iDksM dole        ", 18, u"Disk Model"},
        {"    1S3S", 8, u"S1S3"},
        {"ba\0dcd", 6, u"abd"},  // cut at the first NUL, after the swap
        {"        ", 8, u""},
        // Tabs are not blanks.
        {"\t ab", 4, u"\tba"},
    };
    for (const Case& c : kCases) {
        TRef<IWideString> p = AtaString(reinterpret_cast<const uint8_t*>(c.szBytes), c.nLength);
        ASSERT_TRUE(p);
        EXPECT_EQ(std::u16string(c.szExpected), Text(p.Get()));
    }
}

TEST(SmartDataTest, AttributeNames) {
    EXPECT_EQ(std::u16string(u"Reallocated Sectors Count"), SmartAttributeName(5));
    EXPECT_EQ(std::u16string(u"Temperature"), SmartAttributeName(194));
    EXPECT_EQ(std::u16string(u"UltraDMA CRC Error Count"), SmartAttributeName(199));
    EXPECT_EQ(std::u16string(u"Write Error Rate (Multi Zone Error Rate)"), SmartAttributeName(200));
    EXPECT_EQ(nullptr, SmartAttributeName(187));
    EXPECT_EQ(nullptr, SmartAttributeName(0));
}

TEST(SmartDataTest, PassThroughCommandBytes) {
    struct Case {
        const char* szWhat;
        SAtaCommand cmd;
        uint8_t expected[16];
    };
    const Case kCases[] = {
        {"identify: PIO data-in of one block", kIdentify,
         {0x85, 0x08, 0x2E, 0, 0x00, 0, 1, 0, 1, 0, 0x00, 0, 0x00, 0xA0, 0xEC, 0}},
        {"read attributes", kSmartReadAttributes,
         {0x85, 0x08, 0x2E, 0, 0xD0, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0}},
        {"read thresholds", kSmartReadThresholds,
         {0x85, 0x08, 0x2E, 0, 0xD1, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0}},
        {"enable: no data", kSmartEnable, {0x85, 0x06, 0x20, 0, 0xD8, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        uint8_t cdb[16];
        BuildAtaPassThrough16(c.cmd, cdb);
        EXPECT_EQ(0, std::memcmp(c.expected, cdb, 16));
    }
}

TEST(SmartDataTest, TheRealDeviceOfAMissingDiskDoesNotOpen) {
    CLinuxAtaSmartDevice device("/nonexistent-root");
    EXPECT_FALSE(device.Open(0));
    CLinuxAtaSmartDevice machine;
    EXPECT_FALSE(machine.Open(1000));
    EXPECT_FALSE(machine.Open(-1));
}
