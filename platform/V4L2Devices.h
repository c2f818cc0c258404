// V4L2Devices.h: the machine's video4linux nodes: listing through sysfs, capabilities, tuners.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One node of /sys/class/video4linux (a "videoN" entry; radio, vbi and sub-device nodes are not
// listed).
struct SV4L2Node {
    std::string sNode;     // "video0"
    int32_t nNumber = -1;  // 0 for "video0"; nodes are listed by this number
    std::string sName;     // the sysfs "name" file without its line end (the driver's card name)
    std::string sDevice;   // the character device: <root>/dev/<node>
};

// What VIDIOC_QUERYCAP reports of one node.
struct SV4L2Caps {
    std::string sDriver;
    std::string sCard;
    std::string sBusInfo;
    uint32_t nCapabilities = 0;  // of the whole physical device
    uint32_t nDeviceCaps = 0;    // of this node; equal to nCapabilities for drivers that give none
};

// The node is a video capture node (single- or multi-planar). A metadata, output or touch node of
// the same device is not.
bool IsV4L2CaptureNode(const SV4L2Caps& caps) noexcept;
// The node can tune (it carries a tuner).
bool IsV4L2TunerNode(const SV4L2Caps& caps) noexcept;

// Lists the video nodes below sRoot ("/" for the machine itself; tests pass a fixture tree):
// <root>/sys/class/video4linux/videoN with its "name" file. XRES_OK, also when the class folder does
// not exist (a machine without video devices); the list is then empty.
[[nodiscard]] int32_t ListV4L2Nodes(const std::string& sRoot, std::vector<SV4L2Node>& rOut);

// VIDIOC_QUERYCAP on the device file. XRES_OK; XRES_NOTFOUND when the file cannot be opened;
// XRES_NOTAPPLICABLE when it is not a video4linux device; XRES_FAIL for another failure.
[[nodiscard]] int32_t QueryV4L2Caps(const std::string& sDevice, SV4L2Caps& rOut);

// A tuner of a node as VIDIOC_G_TUNER reports it. Frequencies are in the driver's units: 62.5 kHz,
// or 62.5 Hz when nCapability has V4L2_TUNER_CAP_LOW (0x0001).
struct SV4L2Tuner {
    std::string sName;
    uint32_t nType = 0;        // 1 radio, 2 analog TV
    uint32_t nCapability = 0;
    uint32_t nRangeLow = 0;
    uint32_t nRangeHigh = 0;
};

// VIDIOC_G_TUNER of tuner nIndex. XRES_OK; XRES_NOTFOUND when the file cannot be opened;
// XRES_NOTAPPLICABLE when the node has no such tuner; XRES_FAIL otherwise.
[[nodiscard]] int32_t GetV4L2Tuner(const std::string& sDevice, uint32_t nIndex, SV4L2Tuner& rOut);
// VIDIOC_S_FREQUENCY: tunes tuner nIndex of type nType to nFrequency (driver units). XRES_OK;
// XRES_NOTFOUND, XRES_NOTAPPLICABLE or XRES_FAIL as above; XRES_INVALIDARG when the driver refuses
// the value.
[[nodiscard]] int32_t SetV4L2Frequency(const std::string& sDevice, uint32_t nIndex, uint32_t nType,
                                       uint32_t nFrequency);
