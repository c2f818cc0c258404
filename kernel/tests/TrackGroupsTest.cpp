// TrackGroupsTest.cpp: tests of track groups: the group-list parser and the record conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/ITrackGroup.h"
#include "kernel/TrackGroups.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestText.h"

class TrackGroupsTest : public KernelTest {
protected:
    CWideStringRef Wide(const char16_t* sz) {
        CWideStringRef s;
        MakeWideString(s, sz);
        return s;
    }
    TRef<IOrlimSmartArray> NewArray() {
        TRef<IOrlimSmartArray> p;
        EXPECT_TRUE(CreateInstanceById(p, 0));
        return p;
    }
    // The groups of the array as text: "kind:[tracks]" each.
    static std::string GroupsText(IOrlimSmartArray* pGroups) {
        std::string s;
        for (int32_t i = 0; i < pGroups->Count(); ++i) {
            TRef<IObject> pItem = pGroups->At(i);
            ITrackGroup* pGroup = AsTrackGroup(pItem.Get());
            if (!pGroup) {
                s += "? ";
                continue;
            }
            int32_t n = 0;
            const int32_t* p = pGroup->GetTracks(&n);
            s += std::to_string(pGroup->GetKind()) + ":[";
            for (int32_t k = 0; k < n; ++k) s += (k ? "," : "") + std::to_string(p[k]);
            s += "] ";
        }
        return s;
    }
};

TEST_F(TrackGroupsTest, ParseTrackGroups) {
    struct Case {
        const char* szWhat;
        const char16_t* szDescription;
        const char16_t* szList;
        const char16_t* szError;  // null: parsed
        const char* szGroups;
    };
    // The kind is named from the fourteenth character: "MediaType is " is thirteen long.
    const Case kCases[] = {
        {"counts continue one counter", u"MediaType is audio", u"2,{5;7},3", nullptr, "2:[0,1] 2:[5,7] 2:[2,3,4] "},
        {"video", u"MediaType is video", u"{0}", nullptr, "1:[0] "},
        {"duplicates are added once", u"MediaType is audio", u"{1;2},{1;2},{2;1}", nullptr, "2:[1,2] 2:[2,1] "},
        {"zero count", u"MediaType is audio", u"0", nullptr, "2:[] "},
        {"empty list", u"MediaType is audio", u"", nullptr, ""},
        {"unknown kind", u"MediaType is midi", u"1", u"\"MediaType is midi\" - unknown type \"midi\" in", ""},
        // A description shorter than the prefix names no kind, and nothing beyond it is read.
        {"short description", u"audio", u"1", u"\"audio\" - unknown type \"\" in", ""},
        {"empty description", u"", u"1", u"\"\" - unknown type \"\" in", ""},
        {"not a number", u"MediaType is audio", u"2,x", u"unknown group \"x\" in", "2:[0,1] "},
        {"trailing text", u"MediaType is audio", u"3x", u"unknown group \"3x\" in", ""},
        {"negative count", u"MediaType is audio", u"-1", u"unknown group \"-1\" in", ""},
        {"empty item", u"MediaType is audio", u"1,", u"unknown group \"\" in", "2:[0] "},
        {"empty braces", u"MediaType is audio", u"{}", u"unknown group \"{}\" in", ""},
        {"empty track", u"MediaType is audio", u"{1;;2}", u"unknown group \"{1;;2}\" in", ""},
        {"open brace", u"MediaType is audio", u"{1;2", u"unknown group \"{1;2\" in", ""},
        {"lone brace", u"MediaType is audio", u"{", u"unknown group \"{\" in", ""},
        // A count no memory can hold fails instead of exhausting it.
        {"huge count", u"MediaType is audio", u"2147483647", u"unknown group \"2147483647\" in", ""},
    };
    const int32_t nBefore = m_Kernel.SettledRefCount();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartArray> pGroups = NewArray();
        ASSERT_TRUE(pGroups);
        CWideStringRef sDescription = Wide(c.szDescription), sList = Wide(c.szList);
        CWideStringRef sError = ParseTrackGroups(sDescription.Get(), sList.Get(), pGroups.Get());
        if (c.szError) {
            EXPECT_EQ(std::u16string(c.szError), TextOrNone(sError.Get()));
        } else {
            const std::u16string sText = TextOrNone(sError.Get());
            EXPECT_FALSE(sError) << std::string(sText.begin(), sText.end());
        }
        EXPECT_EQ(c.szGroups, GroupsText(pGroups.Get()));
    }
    {
        // Null arguments are texts of nothing.
        TRef<IOrlimSmartArray> pGroups = NewArray();
        EXPECT_EQ(u"\"\" - unknown type \"\" in", TextOrNone(ParseTrackGroups(nullptr, nullptr, pGroups.Get()).Get()));
        CWideStringRef sAudio = Wide(u"MediaType is audio");
        EXPECT_FALSE(ParseTrackGroups(sAudio.Get(), nullptr, pGroups.Get()));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TEST_F(TrackGroupsTest, GroupsThroughRecordsAndKind4) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        const int32_t kAudio[] = {0, 1};
        const int32_t kVideo[] = {7};
        const STrackGroupRecord kRecords[] = {{2, kAudio, 2}, {1, kVideo, 1}, {2, nullptr, 0}};
        TRef<IOrlimSmartArray> pGroups = GroupsFromRecords(kRecords, 3);
        ASSERT_TRUE(pGroups);
        EXPECT_EQ("2:[0,1] 1:[7] 2:[] ", GroupsText(pGroups.Get()));

        EXPECT_EQ(XRES_OK, EnsureGroupKind4(pGroups.Get()));
        EXPECT_EQ(XRES_OK, EnsureGroupKind4(pGroups.Get()));  // only once
        // Items that are no groups are passed over.
        TRef<IOrlimSmartArray> pOther = NewArray();
        ASSERT_EQ(XRES_OK, pGroups->Add(pOther.Get()));
        EXPECT_EQ("2:[0,1] 1:[7] 2:[] 4:[0] ? ", GroupsText(pGroups.Get()));

        struct SSeen {
            std::string text;
            int32_t nCalls = 0;
        } seen;
        EXPECT_EQ(XRES_OK, GroupsToRecords(
                               pGroups.Get(),
                               [](void* pContext, const STrackGroupRecord* pRecords, int32_t nCount) {
                                   SSeen* p = static_cast<SSeen*>(pContext);
                                   ++p->nCalls;
                                   for (int32_t i = 0; i < nCount; ++i) {
                                       p->text += std::to_string(pRecords[i].nKind) + "/" +
                                                  std::to_string(pRecords[i].nCount) + " ";
                                   }
                               },
                               &seen));
        EXPECT_EQ(1, seen.nCalls);
        EXPECT_EQ("2/2 1/1 2/0 4/1 ", seen.text);

        EXPECT_EQ(XRES_INVALIDARG, EnsureGroupKind4(nullptr));
        EXPECT_EQ(XRES_INVALIDARG, GroupsToRecords(nullptr, nullptr, nullptr));
        EXPECT_FALSE(GroupsFromRecords(nullptr, 2));
        EXPECT_FALSE(MakeTrackGroup(1, nullptr, -1));
        EXPECT_EQ(nullptr, AsTrackGroup(nullptr));
        EXPECT_EQ(nullptr, AsTrackGroup(pOther.Get()));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}
