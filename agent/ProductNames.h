// ProductNames.h: the names of the platform's other products that the agent's commands know:
// sibling executables, the "streamer" alias, the words that mark package folders and the
// self-update renames. One table, so a new product is added in one place.
#pragma once

namespace productnames {

// Executables of the platform's other products that live beside the agent (fifteen servers and
// the 64-bit streamer), the service list's entries before their build variants are added.
inline constexpr const char16_t* kSiblingExecutables[] = {
    u"OrlimStreamer.exe",  u"OrlimTranscoder.exe", u"OrlimRecorder.exe", u"OrlimCapture.exe",
    u"OrlimPlayout.exe",   u"OrlimBalancer.exe",   u"OrlimRouter.exe",   u"OrlimNatServer.exe",
    u"OrlimStorage.exe",   u"OrlimArchive.exe",    u"OrlimGuide.exe",    u"OrlimMonitor.exe",
    u"OrlimAdInserter.exe", u"OrlimEdge.exe",      u"OrlimPortal.exe",   u"OrlimStreamer64.exe",
};
// The build variants of each sibling: ".exe" is replaced by each of these.
inline constexpr const char16_t* kBuildVariants[] = {u"Win32.exe", u"Win64.exe", u"Lin64.exe", u"ArmLin32.exe",
                                                      u"ArmLin64.exe"};

// service:install with the source "streamer" (any case) runs the streaming product's 64-bit build
// on a 64-bit machine and the transcoding product elsewhere.
inline constexpr const char16_t* kStreamerAlias = u"streamer";
inline constexpr const char16_t* kStreamer64Base = u"OrlimStreamer64";
inline constexpr const char16_t* kTranscoderBase = u"OrlimTranscoder";

// A self-update archive may carry the 64-bit transcoder under its old name; it is installed under
// the 64-bit streamer's name.
inline constexpr const char16_t* kTranscoder64Base = u"OrlimTranscoder64";

// service:uninstall deletes the package folder of a service whose name contains one of these
// (the products whose packages are their own and go with the service).
inline constexpr const char16_t* kUninstallClearsPackage[] = {u"Streamer", u"Transcoder"};

// "clear" with "all" deletes the package folders whose names begin with one of these (the
// platform's other services), besides those whose names carry a dot.
inline constexpr const char16_t* kClearablePackages[] = {
    u"Streamer", u"Transcoder", u"Recorder", u"Capture", u"Playout",
    u"Balancer", u"Router",     u"NatServer", u"Storage",
};

// The folder under the common application-data folder that holds the services' packages.
inline constexpr const char16_t* kPackagesFolder = u"OrlimZUVadoreVizazoz/";
// The folder of advertisement files ("ads" paths) on this machine family.
inline constexpr const char16_t* kAdsFolder = u"/home/Storage/Ads/";
// The same folder on the other machine family; an "ads" path may be given for either.
inline constexpr const char16_t* kWindowsAdsFolder = u"C:\\Channels\\Ads\\";

}  // namespace productnames
