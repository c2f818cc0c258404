// FilesRegistration.cpp: the files library's class bindings.
#include "files/FilesRegistration.h"

#include "files/AutoFileNamerAndDeleter.h"
#include "files/CloseNotifier.h"
#include "files/FileSystem.h"
#include "files/LimitWriter.h"
#include "files/MPLogger.h"
#include "files/NativeFS.h"
#include "files/NativeStreams.h"
#include "files/RegistryFS.h"
#include "files/ResourceFS.h"
#include "files/OrlimFileOps.h"
#include "files/SafeFileWriter.h"
#include "files/StringTemplate.h"
#include "files/TempFS.h"
#include "files/URLManager.h"
#include "files/URLParsers.h"
#include "files/XMLLog.h"
#include "files/XMLSettingsManager.h"
#include "files/ZLibServer.h"
#include "files/ZipArchiveCreator.h"
#include "files/ZipArchiveExtractor.h"
#include "files/ZipFS.h"

void RegisterFilesClasses() noexcept {
    RegisterURLParserClasses();
    RegisterURLManagerClasses();
    RegisterFileSystemClass();
    RegisterTempFSClass();
    RegisterNativeFSClass();
    RegisterNativeStreamClasses();
    RegisterSafeFileWriterClass();
    RegisterLimitWriterClass();
    RegisterCloseNotifierClass();
    RegisterZLibServerClass();
    RegisterZipFSClass();
    RegisterXMLSettingsManagerClass();
    RegisterXMLLogClasses();
    RegisterRegistryFSClass();
    RegisterResourceFSClasses();
    RegisterZipArchiveExtractorClass();
    RegisterStringTemplateClass();
    RegisterFileOpsClass();
    RegisterAutoFileNamerAndDeleterClass();
    RegisterMPLoggerClass();
    RegisterZipArchiveCreatorClass();
}
