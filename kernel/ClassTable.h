// ClassTable.h: the fixed registration table of the class factory, as data.
#pragma once
#include "kernel/Types.h"

// One registered implementation: the interface id it is created under, its kind, its registered
// class name (what IClassInfo::GetClassName returns) and its share mode. A share mode of -1 means
// the class answers only IClassInfo (19), never ISharedClassInfo (21), and behaves as mode 0.
struct SClassRow {
    InterfaceId nId;
    Kind nKind;
    const char* szClassName;
    int32_t nShareMode;
};

// One row of the factory table: an interface id and the number of kinds registered under it.
struct SRegistrationRow {
    InterfaceId nId;
    int32_t nKindCount;
};

// The rows in their fixed order; GetCreationIdAt(i) reads kRegistrationRows[i].
inline constexpr SRegistrationRow kRegistrationRows[] = {
    {64, 1}, {752, 1}, {763, 1}, {761, 1}, {117, 1}, {61, 1}, {62, 1}, {749, 1}, {36, 2}, {1367, 1}, {742, 1},
    {66, 1}, {63, 1}, {131, 1}, {32, 1}, {1274, 1}, {161, 1}, {200, 1}, {263, 1}, {262, 1}, {261, 1}, {91, 1},
    {194, 1}, {205, 1}, {1169, 1}, {1170, 4}, {1338, 1}, {42, 1}, {692, 1}, {1087, 1}, {1088, 1}, {1428, 1},
    {1429, 1}, {694, 1}, {133, 1}, {206, 1}, {773, 1}, {431, 1}, {78, 1}, {458, 1}, {690, 1}, {691, 1},
    {1116, 1}, {175, 1}, {1202, 1}, {765, 1}, {1263, 1}, {1100, 1}, {774, 1}, {1433, 1}, {1445, 1}, {1432, 1},
    {31, 1}, {1427, 1}, {1336, 1}, {786, 1}, {1426, 1}, {1436, 1}, {1430, 1}, {1444, 1}, {1443, 1}, {1371, 1},
    {1337, 1}, {783, 1}, {193, 1}, {128, 1}, {126, 1}, {127, 1}, {72, 1}, {75, 1}, {74, 1}, {73, 1}, {43, 1},
    {788, 1}, {122, 1}, {107, 3}, {76, 1}, {549, 1}, {1302, 1}, {1305, 1}, {186, 1}, {184, 1}, {182, 1},
    {642, 1}, {104, 1}, {116, 1}, {92, 1}, {168, 1}, {176, 1}, {177, 1}, {151, 1}, {150, 1}, {152, 1},
    {165, 1}, {167, 1}, {1264, 1}, {179, 1}, {149, 1}, {1439, 1}, {158, 1}, {944, 1}, {65, 1}, {1413, 1},
    {1410, 1}, {1203, 1}, {1286, 1}, {705, 1}, {701, 1}, {703, 1}, {708, 1}, {1330, 1}, {698, 1}, {1229, 1},
    {699, 1}, {1228, 1}, {702, 1}, {1326, 1}, {700, 1}, {148, 1}, {1290, 1}, {697, 1}, {120, 1}, {121, 1},
    {1083, 1}, {123, 1}, {781, 1}, {35, 1}, {106, 1}, {689, 1}, {1082, 1}, {134, 1}, {90, 6}, {1373, 1},
    {792, 1}, {70, 1}, {751, 1},
    // Added beyond the original table: the client side of TLS, created by id by the HTTP client
    // and the port forwarder.
    {1231, 1},
};
inline constexpr int32_t kRegistrationRowCount = int32_t(sizeof(kRegistrationRows) / sizeof(kRegistrationRows[0]));
static_assert(kRegistrationRowCount == 137);

// Every registered implementation, in table order with its kinds in kind order.
inline constexpr SClassRow kClassRows[] = {
    {64, 0, "AffinityMask", -1},
    {752, 0, "ApplicationFolders", 1},
    {763, 0, "ZipArchiveCreator", -1},
    {761, 0, "ZipArchiveExtractor", -1},
    {117, 0, "AutoFileNamerAndDeleter", -1},
    {61, 0, "AutoRestarter", 2},
    {62, 0, "CloseNotifier", 2},
    {749, 0, "WinCommandLine", -1},
    {36, 0, "WinNTServiceApplication", 2},
    {36, 1, "Quenfold", -1},
    {1367, 0, "Asynchronizer", 2},
    {742, 0, "OrlimBase64", -1},
    {66, 0, "OrlimCPUMeter", -1},
    {63, 0, "OrlimCallStack", 2},
    {131, 0, "OrlimCodePageInfo", -1},
    {32, 0, "OrlimDataBuffer", -1},
    {1274, 0, "OrlimDataComparator", 1},
    {161, 0, "OrlimDeadHostsCache", 2},
    {200, 0, "DestStreamTee", -1},
    {263, 0, "EventChecker", -1},
    {262, 0, "EventManager", -1},
    {261, 0, "EventQueue", -1},
    {91, 0, "OrlimFileOps", 2},
    {194, 0, "OrlimFileReader", -1},
    {205, 0, "OrlimFileWriter", -1},
    {1169, 0, "OrlimHTTPCryptoManager", -1},
    {1170, 0, "OrlimHTTPCryptorRC4", -1},
    {1170, 1, "OrlimHTTPCryptorRaiden", -1},
    {1170, 2, "OrlimHTTPCryptorXOR", -1},
    {1170, 3, "SelfCheck", -1},
    {1338, 0, "HasherInverter", -1},
    {42, 0, "HyperThreadingOnSimpleThread", -1},
    {692, 0, "OrlimInt", -1},
    {1087, 0, "OrlimInt64", -1},
    {1088, 0, "OrlimInt64Comparator", 1},
    {1428, 0, "OrlimInt64Key", -1},
    {1429, 0, "OrlimInt64KeyComparator", 1},
    {694, 0, "OrlimIntComparator", 1},
    {133, 0, "LimitQueue", -1},
    {206, 0, "OrlimLimitWriter", -1},
    {773, 0, "OrlimMD5", -1},
    {431, 0, "MediaEventFactory", 1},
    {78, 0, "OrlimMemMeter", -1},
    {458, 0, "MultipleMonitors", 2},
    {690, 0, "OrlimPointer", -1},
    {691, 0, "OrlimPointerComparator", 1},
    {1116, 0, "ProcessSystemQueue", -1},
    {175, 0, "OrlimRUDPSocket", -1},
    {1202, 0, "OrlimRUDPSocket2", -1},
    {765, 0, "OrlimRandom", 0},
    {1263, 0, "OrlimRandomGlobal", 2},
    {1100, 0, "RangedSourceStream", -1},
    {774, 0, "OrlimSHA", -1},
    {1433, 0, "OrlimRoutingClient", -1},
    {1445, 0, "OrlimRoutingClientMulti", -1},
    {1432, 0, "OrlimRoutingTable", -1},
    {31, 0, "SimpleThreadOnThread", -1},
    {1427, 0, "SimpleThreadHost", -1},
    {1336, 0, "SimpleThreadMonitor", 2},
    {786, 0, "SimpleThreadPoll", -1},
    {1426, 0, "OrlimVPNBalancerClient", -1},
    {1436, 0, "OrlimVPNClient", -1},
    {1430, 0, "OrlimVPNTable", -1},
    {1444, 0, "OrlimVPNWaitingBank", -1},
    {1443, 0, "SleepWakerAdapter", -1},
    {1371, 0, "OrlimSmartPointer", -1},
    {1337, 0, "OrlimSmartPointerComparator", 1},
    {783, 0, "SmartUpdater", -1},
    {193, 0, "SourceStreamBackBuffer", -1},
    {128, 0, "StreamToString", -1},
    {126, 0, "StringToStream", -1},
    {127, 0, "StringToStreamTee", -1},
    {72, 0, "OrlimSysCPUMeter", -1},
    {75, 0, "OrlimSysHDDMeter", -1},
    {74, 0, "OrlimSysMemMeter", -1},
    {73, 0, "OrlimSysNetMeter", -1},
    {43, 0, "SystemInfo", 2},
    {788, 0, "OrlimSystemInfoUtils", 2},
    {122, 0, "OrlimToStringConverter", 1},
    {107, 0, "InetURL", -1},
    {107, 1, "GenericURL", -1},
    {107, 2, "OrlimURLW32", -1},
    {76, 0, "OrlimWbem", -1},
    {549, 0, "XMLLog", 2},
    {1302, 0, "XMLLogLocal", 0},
    {1305, 0, "XMLSAX", -1},
    {186, 0, "XMLSettingsManager", -1},
    {184, 0, "OrlimXMLTag", -1},
    {182, 0, "OrlimXMLText", -1},
    {642, 0, "DShowHelper", 2},
    {104, 0, "ExtensionParser", 1},
    {116, 0, "FileExecuter", 1},
    {92, 0, "FileSystem", 2},
    {168, 0, "HttpAdmin", -1},
    {176, 0, "HttpClient", -1},
    {177, 0, "HttpClientQuery", -1},
    {151, 0, "HttpHeader", -1},
    {150, 0, "HttpRequest", -1},
    {152, 0, "HttpResponse", -1},
    {165, 0, "HttpServer", -1},
    {167, 0, "HttpServerCallbackParams", -1},
    {1264, 0, "HttpServerProcessHoster", -1},
    {179, 0, "IcmpEcho", -1},
    {149, 0, "InetSocket", -1},
    {1439, 0, "InetSocketSleepWakerManager", 2},
    {158, 0, "InetURL2", -1},
    {944, 0, "MPLogger", 2},
    {65, 0, "ProcessPriority", -1},
    {1413, 0, "SSLCertificate", -1},
    {1410, 0, "SSLConnection2", -1},
    {1203, 0, "SafeFileWriter", 2},
    {1286, 0, "Shutdown", 1},
    {705, 0, "OrlimSmartArray", -1},
    {701, 0, "OrlimSmartBank2", -1},
    {703, 0, "OrlimSmartCache", -1},
    {708, 0, "SmartHash", -1},
    {1330, 0, "OrlimSmartHashBank", -1},
    {698, 0, "OrlimSmartHeap", -1},
    {1229, 0, "OrlimSmartLineHeap", -1},
    {699, 0, "OrlimSmartList", -1},
    {1228, 0, "OrlimSmartPool", -1},
    {702, 0, "OrlimSmartSimpleBank", -1},
    {1326, 0, "OrlimSmartBank", -1},
    {700, 0, "OrlimSmartSortedList", -1},
    {148, 0, "SocketStream", -1},
    {1290, 0, "SocketStreamStatic", 2},
    {697, 0, "OrlimStringComparator", 1},
    {120, 0, "OrlimStringConstructor", 2},
    {121, 0, "OrlimStringConverter", 1},
    {1083, 0, "OrlimStringNoCaseComparator", 1},
    {123, 0, "StringNumber", -1},
    {781, 0, "StringTemplate", -1},
    {35, 0, "SystemDateTime", 1},
    {106, 0, "URLManager", -1},
    {689, 0, "OrlimUStringComparator", 1},
    {1082, 0, "OrlimUStringNoCaseComparator", 1},
    {134, 0, "VirtualConsole", -1},
    {90, 0, "ZipFS", 2},
    {90, 1, "OrlimRaidenFS", -1},
    {90, 2, "RegistryFS", 1},
    {90, 3, "ResourceFS", 1},
    {90, 4, "TempFS", 2},
    {90, 5, "NativeFS", 1},
    {1373, 0, "WebConnection", -1},
    {792, 0, "WinAccess", 1},
    {70, 0, "WinNTServiceUtils", 2},
    {751, 0, "ZLibServer", -1},
    {1231, 0, "SSLClientConnection", -1},
};
inline constexpr int32_t kClassRowCount = int32_t(sizeof(kClassRows) / sizeof(kClassRows[0]));
static_assert(kClassRowCount == 148);

// Index of the implementation (id, kind) in kClassRows, or -1 when it is not registered.
[[nodiscard]] constexpr int32_t FindClassRow(InterfaceId nId, Kind nKind) {
    for (int32_t i = 0; i < kClassRowCount; ++i) {
        if (kClassRows[i].nId == nId && kClassRows[i].nKind == nKind) return i;
    }
    return -1;
}

// Index of the implementation registered under the class name, or -1.
[[nodiscard]] constexpr int32_t FindClassRowByName(const char* szName) {
    for (int32_t i = 0; i < kClassRowCount; ++i) {
        const char* a = kClassRows[i].szClassName;
        const char* b = szName;
        while (*a && *a == *b) { ++a; ++b; }
        if (*a == *b) return i;
    }
    return -1;
}
