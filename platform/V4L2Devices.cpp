// V4L2Devices.cpp: sysfs listing and the video4linux ioctls.
#include "platform/V4L2Devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/XResult.h"

namespace {

// "video12" -> 12; -1 for any other name ("vbi0", "videox", "video").
int32_t NodeNumber(const char* szName) noexcept {
    static constexpr char kPrefix[] = "video";
    constexpr size_t nPrefix = sizeof(kPrefix) - 1;
    if (std::strncmp(szName, kPrefix, nPrefix) != 0 || szName[nPrefix] == '\0') return -1;
    int64_t n = 0;
    for (const char* p = szName + nPrefix; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
        if (n > 0x7fffffff) return -1;
    }
    return int32_t(n);
}

std::string ReadFirstLine(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    std::string s;
    if (in) std::getline(in, s);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A fixed-size text field of a driver structure, which need not be NUL-terminated.
std::string FieldText(const uint8_t* p, size_t nSize) {
    const size_t n = ::strnlen(reinterpret_cast<const char*>(p), nSize);
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Opens the device without blocking (a capture node may be busy streaming elsewhere; the queries
// here do not need exclusive use). An account that may only read the node still gets its
// capabilities and tuner. -1 with errno set on failure.
int OpenDevice(const std::string& sDevice) noexcept {
    const int fd = ::open(sDevice.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
    return ::open(sDevice.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int32_t OpenFailure() noexcept { return XRES_NOTFOUND; }

int32_t IoctlFailure(int nErrno) noexcept {
    // ENOTTY: not a video4linux node (a regular file, another driver); EINVAL: no such tuner.
    if (nErrno == ENOTTY) return XRES_NOTAPPLICABLE;
    return XRES_FAIL;
}

int Ioctl(int fd, unsigned long nRequest, void* pArg) noexcept {
    int nResult;
    do {
        nResult = ::ioctl(fd, nRequest, pArg);
    } while (nResult < 0 && errno == EINTR);
    return nResult;
}

}  // namespace

bool IsV4L2CaptureNode(const SV4L2Caps& caps) noexcept {
    return (caps.nDeviceCaps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

bool IsV4L2TunerNode(const SV4L2Caps& caps) noexcept { return (caps.nDeviceCaps & V4L2_CAP_TUNER) != 0; }

int32_t ListV4L2Nodes(const std::string& sRoot, std::vector<SV4L2Node>& rOut) {
    rOut.clear();
    std::string sBase = sRoot;
    while (!sBase.empty() && sBase.back() == '/') sBase.pop_back();
    const std::string sClass = sBase + "/sys/class/video4linux";
    DIR* pDir = ::opendir(sClass.c_str());
    if (!pDir) return XRES_OK;
    try {
        while (const dirent* pEntry = ::readdir(pDir)) {
            const int32_t nNumber = NodeNumber(pEntry->d_name);
            if (nNumber < 0) continue;
            SV4L2Node node;
            node.sNode = pEntry->d_name;
            node.nNumber = nNumber;
            node.sName = ReadFirstLine(sClass + "/" + node.sNode + "/name");
            node.sDevice = sBase + "/dev/" + node.sNode;
            rOut.push_back(std::move(node));
        }
    } catch (...) {
        ::closedir(pDir);
        rOut.clear();
        return XRES_FAIL;
    }
    ::closedir(pDir);
    std::sort(rOut.begin(), rOut.end(),
              [](const SV4L2Node& a, const SV4L2Node& b) { return a.nNumber < b.nNumber; });
    return XRES_OK;
}

int32_t QueryV4L2Caps(const std::string& sDevice, SV4L2Caps& rOut) {
    const int fd = OpenDevice(sDevice);
    if (fd < 0) return OpenFailure();
    v4l2_capability cap;
    std::memset(&cap, 0, sizeof(cap));
    const int nResult = Ioctl(fd, VIDIOC_QUERYCAP, &cap);
    const int nErrno = errno;
    ::close(fd);
    if (nResult < 0) return IoctlFailure(nErrno);
    rOut.sDriver = FieldText(cap.driver, sizeof(cap.driver));
    rOut.sCard = FieldText(cap.card, sizeof(cap.card));
    rOut.sBusInfo = FieldText(cap.bus_info, sizeof(cap.bus_info));
    rOut.nCapabilities = cap.capabilities;
    // Drivers older than the per-node field leave device_caps unset and V4L2_CAP_DEVICE_CAPS clear.
    rOut.nDeviceCaps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return XRES_OK;
}

int32_t GetV4L2Tuner(const std::string& sDevice, uint32_t nIndex, SV4L2Tuner& rOut) {
    const int fd = OpenDevice(sDevice);
    if (fd < 0) return OpenFailure();
    v4l2_tuner tuner;
    std::memset(&tuner, 0, sizeof(tuner));
    tuner.index = nIndex;
    const int nResult = Ioctl(fd, VIDIOC_G_TUNER, &tuner);
    const int nErrno = errno;
    ::close(fd);
    if (nResult < 0) return nErrno == EINVAL ? XRES_NOTAPPLICABLE : IoctlFailure(nErrno);
    rOut.sName = FieldText(tuner.name, sizeof(tuner.name));
    rOut.nType = tuner.type;
    rOut.nCapability = tuner.capability;
    rOut.nRangeLow = tuner.rangelow;
    rOut.nRangeHigh = tuner.rangehigh;
    return XRES_OK;
}

int32_t SetV4L2Frequency(const std::string& sDevice, uint32_t nIndex, uint32_t nType, uint32_t nFrequency) {
    const int fd = OpenDevice(sDevice);
    if (fd < 0) return OpenFailure();
    v4l2_frequency frequency;
    std::memset(&frequency, 0, sizeof(frequency));
    frequency.tuner = nIndex;
    frequency.type = nType;
    frequency.frequency = nFrequency;
    const int nResult = Ioctl(fd, VIDIOC_S_FREQUENCY, &frequency);
    const int nErrno = errno;
    ::close(fd);
    if (nResult < 0) return nErrno == EINVAL ? XRES_INVALIDARG : IoctlFailure(nErrno);
    return XRES_OK;
}
