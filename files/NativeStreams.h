// NativeStreams.h: COrlimFileReader (194) and COrlimFileWriter (205), the streams over native
// files, and the standard streams of the process.
#pragma once
#include "files/IOrlimFileReader.h"
#include "files/IOrlimFileWriter.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringRef.h"
#include "platform/FileHandle.h"

// A new object per request; releasing the last reference closes the file. The object's lock guards
// every member and is held for each slot. The reader reads at its own position (pread), so two
// readers of one file never disturb each other; when a read or the size query fails, the file is
// reopened by name once and the call retried (a file replaced underneath, a network path that
// came back). The size is cached for 5 s of the kernel clock; a Seek past the cached size reads
// it again at once.
class COrlimFileReader final : public TLockableObject<IOrlimFileReader, ISeekableStream, IStreamName,
                                                      TClassInfo<IID_OrlimFileReader, 0, 816>> {
public:
    COrlimFileReader() noexcept = default;

    // 194, 192, 188 and 1 with IOrlimFileReader; 208 ISeekableStream; 285 IStreamName; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    // XRES_OK with bytes; XRES_ENDOFSTREAM with none; XRES_FAIL without a file, for a negative
    // size or when the system fails. A null buffer skips nSize bytes (Seek).
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override;
    int32_t GetBackSize() override;
    int32_t GetBackCapacity() override;
    int32_t StepBack(int32_t nBytes) override;
    int64_t GetPosition() override;
    int32_t GetBackDistance(int64_t nPosition) override;
    int32_t ReadAt(void* pBuffer, int32_t nSize, int64_t nOffset) override;
    int32_t Open(IWideString* pName, uint32_t nMode) override;
    int64_t GetSize() override;
    // XRES_OK; -1 without a file, for a negative position or one beyond the size (the size itself
    // is allowed).
    int32_t Seek(int64_t nPosition) override;
    void GetName(IWideString** ppOut) override;

    // The open file's descriptor, for a caller that hands the file to the system (a socket that
    // sends it without reading it here); -1 when none is open. It stays the reader's: valid while
    // the caller holds the reader and reads nothing through it (a failed read reopens the file).
    int Descriptor() noexcept;

private:
    // The caller holds the lock. Opens m_sName with m_nMode again; the retry finds out whether it
    // worked.
    void Reopen() noexcept;
    int32_t SeekLocked(int64_t nPosition) noexcept;
    int64_t GetSizeLocked(bool bForce) noexcept;

    CFileHandle m_File;
    CWideStringRef m_sName;         // null when not open
    uint32_t m_nMode = 0;           // the open mode, kept for a reopen
    int64_t m_nPosition = 0;        // bytes from the start of the next read
    int64_t m_nCachedSize = -1;     // -1 until read
    CPeriodTimer m_SizeTimer;       // restarts at each refresh of the cached size
};

// A new object per request; releasing the last reference closes the file. Writes go to the
// system's file pointer. The object's lock guards every member and is held for each slot.
class COrlimFileWriter final
    : public TLockableObject<IOrlimFileWriter, ISeekableStream, IStreamName, TClassInfo<IID_OrlimFileWriter, 0, 817>,
                             IFlushableDestStream, IFlushable, ISparseFile> {
public:
    COrlimFileWriter() noexcept = default;

    // 205, 198 and 1 with IOrlimFileWriter; 208; 285; 19; 215 and 199 with IFlushableDestStream
    // (so a holder of IDestStream reaches Flush through 71); 71 IFlushable; 996 ISparseFile.
    IObject* QueryInterface(InterfaceId nId) override;

    // XRES_OK; XRES_FAIL for null data, a size of 0 or below, without a file, or when the system
    // takes fewer bytes.
    int32_t Write(const void* pData, int32_t nSize) override;
    // Moves the file pointer to nSize and cuts or extends the file there. XRES_OK;
    // XRES_SOCKETERROR when the system fails.
    int32_t SetSize(int64_t nSize) override;
    // XRES_OK (also for 0 bytes); XRES_FAIL without a file, for null data or a bad offset;
    // XRES_SOCKETERROR when the write fails. The file pointer stays after the bytes.
    int32_t WriteAt(const void* pData, int32_t nSize, int64_t nOffset) override;
    int32_t Open(IWideString* pName, uint32_t nMode) override;
    int64_t GetSize() override;
    int32_t Seek(int64_t nPosition) override;
    int64_t GetPosition() override;
    void GetName(IWideString** ppOut) override;
    // Pushes the written bytes to the device. XRES_OK (also without a file); XRES_SOCKETERROR
    // when the system reports that they did not get there.
    int32_t Flush() override;
    int32_t SetSparse() override;

private:

    CFileHandle m_File;
    CWideStringRef m_sName;  // null when not open
};

// The standard input (descriptor 0) as a source: XRES_OK with the count read (0 at the end of the
// input), XRES_SOCKETERROR when the read fails.
class CStdInStream final : public TObject<ISourceStream> {
public:
    CStdInStream() noexcept { m_File.Borrow(0); }
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override;

private:
    CFileHandle m_File;
};

// Standard output (1) or error (2) as a destination: XRES_OK or XRES_SOCKETERROR; Flush does
// nothing (the descriptor is unbuffered). Written through WriteConsole (platform/ConsoleOutput.h):
// a terminal or a file as ever, while a pipe or socket nobody reads drops what it cannot take at
// once (and says so later), so a console left unread never holds the thread that writes.
class CStdOutStream final : public TObject<IFlushableDestStream, IFlushable> {
public:
    explicit CStdOutStream(int nFd) noexcept : m_nFd(nFd) {}
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Write(const void* pData, int32_t nSize) override;
    int32_t Flush() override { return XRES_OK; }

private:
    int m_nFd;
};

// Binds COrlimFileReader (194) and COrlimFileWriter (205).
void RegisterNativeStreamClasses() noexcept;
