// ForwardCheckStoreTest.cpp: forwards with and without a check-result store kept in a settings
// folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "forwarding/ForwardCheckStore.h"
#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "forwarding/tests/ForwardFixture.h"
#include "testing/TestTemp.h"

using forwarding::GetAttributeText;
using forwarding::MakeText;
using forwarding::ToText;

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A forward without listeners (so it counts as bound and its check result is taken) that checks
// 127.0.0.1:nPort by connecting.
std::string CheckedForward(int32_t nPort, const std::string& check = "connect") {
    return "<forward listen='0' host='127.0.0.1' port='" + std::to_string(nPort) + "' check='" + check + "'/>";
}

class ForwardCheckStoreTest : public ForwardTest {
protected:
    void SetUp() override {
        ForwardTest::SetUp();
        m_folder = MakeTestTempFolder("quenfold-checks-");
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override {
        ForwardTest::TearDown();
        std::error_code error;
        std::filesystem::remove_all(m_folder, error);
    }

    // The settings store of the test's folder (read-only: nothing it does reaches the files).
    TRef<IXMLSettingsManager> OpenSettings(bool bReadOnly) {
        TRef<IXMLSettingsManager> p;
        if (!CreateInstanceById(p)) return nullptr;
        if (p->Open(MakeText(U(m_folder + "/")).Get(), bReadOnly, nullptr, false) != XRES_OK) return nullptr;
        return p;
    }
    static TRef<IXMLSettingsNode> ChecksNode(IXMLSettingsManager* pManager, bool bCreate) {
        TRef<IXMLSettingsNode> pRoot, pNode;
        pManager->GetRoot(pRoot.Receive());
        if (pRoot) pRoot->GetChild(pNode.Receive(), MakeText(u"ForwardChecks").Get(), bCreate);
        // A new node is listed in its parent's index by the parent's flush.
        if (pRoot && bCreate) (void)pRoot->Flush();
        return pNode;
    }
    // The "checkitem" children of the stored node as "host:port=res" lines, read from the files.
    std::string StoredItems() {
        TRef<IXMLSettingsManager> pManager = OpenSettings(true);
        if (!pManager) return "<no store>";
        TRef<IXMLSettingsNode> pNode = ChecksNode(pManager.Get(), false);
        TRef<IOrlimXMLTag> pData;
        if (pNode) pNode->GetDataElement(pData.Receive());
        std::string lines;
        TRef<IEnumerator> pChildren;
        if (pData) pData->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pChildren->Current());
            if (!pTag) continue;
            TRef<IWideString> pName;
            pTag->GetName(pName.Receive());
            std::u16string line = ToText(pName.Get()) + u" " + GetAttributeText(pTag, u"host") + u":" +
                                  GetAttributeText(pTag, u"port") + u"=" + GetAttributeText(pTag, u"res") + u"\n";
            lines += std::string(line.begin(), line.end());
        }
        (void)pManager->Close();
        return lines;
    }
    // Writes a store whose node holds the given "checkitem" elements.
    void WriteItems(const std::string& items) {
        TRef<IXMLSettingsManager> pManager = OpenSettings(false);
        ASSERT_TRUE(pManager);
        TRef<IXMLSettingsNode> pNode = ChecksNode(pManager.Get(), true);
        ASSERT_TRUE(pNode);
        TRef<IOrlimXMLTag> pData = ParseProgram("<data>" + items + "</data>");
        ASSERT_TRUE(pData);
        ASSERT_EQ(XRES_OK, pNode->SetDataElement(pData.Get()));
        ASSERT_EQ(XRES_OK, pManager->Close());
    }
    TRef<CForwardPort> OnlyForward() {
        std::vector<TRef<CForwardPort>> forwards = m_pForwarder->GetForwards();
        return forwards.size() == 1 ? forwards[0] : nullptr;
    }

    std::string m_folder;
};

}  // namespace

// A stored failure is where a checked forward starts; the forward's own item is found among
// others by host and port, and each later change is written to the files at once.
TEST_F(ForwardCheckStoreTest, AForwardStartsFromItsStoredResultAndSavesEachChange) {
    WriteItems("<checkitem host='127.0.0.1' port='1' res='true'/>"
               "<checkitem host='127.0.0.1' port='2' res='false'/>");
    TRef<IXMLSettingsManager> pManager = OpenSettings(false);
    ASSERT_TRUE(pManager);
    TRef<CForwardCheckStore> pStore = CForwardCheckStore::Create(ChecksNode(pManager.Get(), true).Get());
    ASSERT_TRUE(pStore);
    TRef<IOrlimXMLTag> pNode = ParseProgram("<data>" + CheckedForward(2) + "</data>");
    ASSERT_TRUE(pNode);
    ASSERT_EQ(XRES_OK, m_pForwarder->ApplySettings(pNode.Get(), pStore.Get()));
    TRef<CForwardPort> pForward = OnlyForward();
    ASSERT_TRUE(pForward);
    EXPECT_FALSE(pForward->GetCheckStatus());
    TRef<IOrlimXMLTag> pStatus = pForward->GetStatusXml();
    ASSERT_TRUE(pStatus);
    EXPECT_EQ(u"false", GetAttributeText(pStatus.Get(), u"pingStatus"));

    pForward->SetCheckResult(true);
    EXPECT_TRUE(pForward->GetCheckStatus());
    EXPECT_EQ("checkitem 127.0.0.1:1=true\ncheckitem 127.0.0.1:2=true\n", StoredItems());
    EXPECT_EQ(1u, m_pLog->Find("Forward: CheckConnect to 127.0.0.1:2 for local port 0 is OK").size()) << m_pLog->All();
    pForward->SetCheckResult(false);
    EXPECT_EQ("checkitem 127.0.0.1:1=true\ncheckitem 127.0.0.1:2=false\n", StoredItems());
    (void)pManager->Close();
}

// A target the store does not know gets an item with its host and port; its result is saved when
// the pinger's first check (5 s after the apply) finds the target down.
TEST_F(ForwardCheckStoreTest, ThePingerWritesANewTargetsFirstResult) {
    const int32_t nClosed = FreePort();  // free a moment ago: nothing listens there
    ASSERT_GT(nClosed, 0);
    TRef<IXMLSettingsManager> pManager = OpenSettings(false);
    ASSERT_TRUE(pManager);
    TRef<CForwardCheckStore> pStore = CForwardCheckStore::Create(ChecksNode(pManager.Get(), true).Get());
    ASSERT_TRUE(pStore);
    TRef<IOrlimXMLTag> pNode = ParseProgram("<data checkTimeout='600000'>" + CheckedForward(nClosed) + "</data>");
    ASSERT_TRUE(pNode);
    ASSERT_EQ(XRES_OK, m_pForwarder->ApplySettings(pNode.Get(), pStore.Get()));
    TRef<CForwardPort> pForward = OnlyForward();
    ASSERT_TRUE(pForward);
    EXPECT_TRUE(pForward->GetCheckStatus());  // nothing stored: reachable until checked
    const std::string expected = "checkitem 127.0.0.1:" + std::to_string(nClosed) + "=false\n";
    EXPECT_TRUE(WaitUntil([&] { return StoredItems() == expected; }, 30000)) << StoredItems() << m_pLog->All();
    EXPECT_FALSE(pForward->GetCheckStatus());
    // A forward without a check keeps nothing in the store.
    TRef<IOrlimXMLTag> pUnchecked = ParseProgram("<data>" + CheckedForward(nClosed, "none") + "</data>");
    ASSERT_TRUE(pUnchecked);
    ASSERT_EQ(XRES_OK, m_pForwarder->ApplySettings(pUnchecked.Get(), pStore.Get()));
    ASSERT_TRUE(OnlyForward());
    EXPECT_TRUE(OnlyForward()->GetCheckStatus());
    EXPECT_EQ(expected, StoredItems());
    (void)pManager->Close();
}

// Without a store (as the agent applies its program) a stored failure is not read, the check
// starts as successful, and changes stay in memory.
TEST_F(ForwardCheckStoreTest, WithoutAStoreChecksStartSuccessfulAndAreNotKept) {
    WriteItems("<checkitem host='127.0.0.1' port='2' res='false'/>");
    Apply("<data>" + CheckedForward(2) + "</data>");
    TRef<CForwardPort> pForward = OnlyForward();
    ASSERT_TRUE(pForward);
    EXPECT_TRUE(pForward->GetCheckStatus());
    pForward->SetCheckResult(false);
    EXPECT_FALSE(pForward->GetCheckStatus());
    pForward->SetCheckResult(true);
    EXPECT_EQ("checkitem 127.0.0.1:2=false\n", StoredItems());
}
