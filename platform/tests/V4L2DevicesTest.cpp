// V4L2DevicesTest.cpp: listing video4linux nodes through sysfs, and the device queries' failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/V4L2Devices.h"
#include "platform/XResult.h"
#include "testing/TestTemp.h"

namespace {

class CTree {
public:
    CTree() {
        m_sRoot = MakeTestTempFolder("quenfold-v4l2-");
        EXPECT_FALSE(m_sRoot.empty());
        if (m_sRoot.empty()) m_sRoot = "/nonexistent";
    }
    ~CTree() {
        std::error_code error;
        std::filesystem::remove_all(m_sRoot, error);
    }
    void Write(const std::string& sPath, const std::string& sText) const {
        const std::filesystem::path p = m_sRoot + sPath;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << sText;
    }
    const std::string& Root() const { return m_sRoot; }

private:
    std::string m_sRoot;
};

}  // namespace

TEST(V4L2DevicesTest, ListsVideoNodesInNumberOrder) {
    CTree tree;
    tree.Write("/sys/class/video4linux/video10/name", "Second Camera\n");
    tree.Write("/sys/class/video4linux/video2/name", "USB Camera: Front\n");
    tree.Write("/sys/class/video4linux/video3/name", "USB Camera: Front\n");
    // Not video nodes: radio, vbi and sub-devices, and names that only start like one.
    tree.Write("/sys/class/video4linux/radio0/name", "Radio\n");
    tree.Write("/sys/class/video4linux/vbi0/name", "VBI\n");
    tree.Write("/sys/class/video4linux/v4l-subdev0/name", "Sensor\n");
    tree.Write("/sys/class/video4linux/videox/name", "Odd\n");
    std::vector<SV4L2Node> nodes;
    ASSERT_EQ(XRES_OK, ListV4L2Nodes(tree.Root() + "/", nodes));
    ASSERT_EQ(3u, nodes.size());
    EXPECT_EQ("video2", nodes[0].sNode);
    EXPECT_EQ(2, nodes[0].nNumber);
    EXPECT_EQ("USB Camera: Front", nodes[0].sName);
    EXPECT_EQ(tree.Root() + "/dev/video2", nodes[0].sDevice);
    EXPECT_EQ("video3", nodes[1].sNode);
    EXPECT_EQ("video10", nodes[2].sNode);
    EXPECT_EQ("Second Camera", nodes[2].sName);
}

TEST(V4L2DevicesTest, NodeWithoutNameFileHasEmptyName) {
    CTree tree;
    std::filesystem::create_directories(tree.Root() + "/sys/class/video4linux/video0");
    std::vector<SV4L2Node> nodes;
    ASSERT_EQ(XRES_OK, ListV4L2Nodes(tree.Root(), nodes));
    ASSERT_EQ(1u, nodes.size());
    EXPECT_EQ("", nodes[0].sName);
}

TEST(V4L2DevicesTest, MissingClassFolderIsAnEmptyList) {
    CTree tree;
    std::vector<SV4L2Node> nodes{SV4L2Node{}};
    EXPECT_EQ(XRES_OK, ListV4L2Nodes(tree.Root(), nodes));
    EXPECT_TRUE(nodes.empty());
}

TEST(V4L2DevicesTest, ThisMachineListsOnlyWhatSysfsHas) {
    // The build machines have no video devices; a machine that has them lists each with its device.
    std::vector<SV4L2Node> nodes;
    ASSERT_EQ(XRES_OK, ListV4L2Nodes("/", nodes));
    const bool bAny = std::filesystem::exists("/sys/class/video4linux");
    if (!bAny) {
        EXPECT_TRUE(nodes.empty());
    }
    for (const SV4L2Node& node : nodes) EXPECT_EQ("/dev/" + node.sNode, node.sDevice);
}

TEST(V4L2DevicesTest, QueriesOnFilesThatAreNoDevicesFail) {
    CTree tree;
    tree.Write("/dev/video0", "");
    SV4L2Caps caps;
    SV4L2Tuner tuner;
    struct SCase {
        const char* szWhat;
        std::string sDevice;
        int32_t nExpected;
    };
    const SCase cases[] = {
        {"missing file", tree.Root() + "/dev/video9", XRES_NOTFOUND},
        // A regular file takes no video4linux request.
        {"regular file", tree.Root() + "/dev/video0", XRES_NOTAPPLICABLE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, QueryV4L2Caps(c.sDevice, caps));
        EXPECT_EQ(c.nExpected, GetV4L2Tuner(c.sDevice, 0, tuner));
        EXPECT_EQ(c.nExpected, SetV4L2Frequency(c.sDevice, 0, 2, 1000));
    }
}

TEST(V4L2DevicesTest, CaptureAndTunerCapabilities) {
    struct SCase {
        const char* szWhat;
        uint32_t nDeviceCaps;
        bool bCapture, bTuner;
    };
    const SCase cases[] = {
        {"single-planar capture", 0x00000001, true, false},
        {"multi-planar capture", 0x00001000, true, false},
        // The second node of a UVC camera carries metadata only.
        {"metadata node", 0x00800000, false, false},
        {"output node", 0x00000002, false, false},
        {"TV card with tuner", 0x00010001, true, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SV4L2Caps caps;
        caps.nDeviceCaps = c.nDeviceCaps;
        EXPECT_EQ(c.bCapture, IsV4L2CaptureNode(caps));
        EXPECT_EQ(c.bTuner, IsV4L2TunerNode(caps));
    }
}
