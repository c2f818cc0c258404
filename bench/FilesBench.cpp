// FilesBench.cpp: the file-system facade against std::filesystem on the same data in /tmp: copying
// a 256-MB file, and listing a folder of 10,000 files.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/CoreRegistration.h"
#include "kernel/KernelRegistration.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "kernel/ClassRegistry.h"
#include "kernel/OrlimServices.h"
#include "kernel/StringRef.h"
#include "system/SystemRegistration.h"

namespace {

constexpr int64_t kCopyBytes = int64_t(256) << 20;
constexpr int32_t kListFiles = 10000;
// The facade's copy loop moves this many bytes per Read and Write.
constexpr int32_t kCopyChunk = 1 << 20;

// Strings, streams and drivers are kernel objects: one kernel for the whole run, never destroyed.
class CFilesBenchKernel {
public:
    CFilesBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        RegisterFilesClasses();
        RegisterSystemClasses();
        g_pServices = &m_Services;
        m_Services.Init();
    }

private:
    COrlimServices m_Services;
};

// The data both sides work on, made once in a folder of the run's own under /tmp.
struct SBenchData {
    std::filesystem::path root;
    std::filesystem::path source, target, folder;
    SBenchData() {
        static CFilesBenchKernel* s_pKernel = new CFilesBenchKernel();  // never destroyed
        (void)s_pKernel;
        root = std::filesystem::path("/tmp") / ("quenfold-files-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(root);
        source = root / "source.bin";
        target = root / "target.bin";
        folder = root / "many";
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7 + 3);
        std::ofstream out(source, std::ios::binary);
        for (int64_t n = 0; n < kCopyBytes; n += int64_t(block.size())) out.write(block.data(), std::streamsize(block.size()));
        out.close();
        std::filesystem::create_directories(folder);
        for (int32_t i = 0; i < kListFiles; ++i) {
            std::string sName = std::to_string(i);
            sName.insert(0, 1, 'f');
            sName.append(".dat");
            std::ofstream(folder / sName) << i;
        }
        // The target exists once and both files are on the disk before anything is measured: the
        // side that ran first would otherwise pay for the write-back of the freshly made data.
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
        FlushToDisk(source);
        FlushToDisk(target);
    }
    static void FlushToDisk(const std::filesystem::path& path) {
        TRef<IFileSystem> pFileSystem;
        CreateInstanceById(pFileSystem);
        const std::string s = path.string();
        std::u16string u(s.begin(), s.end());
        CWideStringRef sPath;
        sPath.Assign(u.data(), int32_t(u.size()));
        TRef<IDestStream> pOut;
        pFileSystem->Writer()->OpenWrite(pOut.Receive(), sPath.Get(), 0);
        if (IFlushable* pFlush = QueryAs<IFlushable>(pOut.Get())) (void)pFlush->Flush();  // a hint for steadier figures
    }
    ~SBenchData() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

SBenchData& Data() {
    static SBenchData s_Data;
    return s_Data;
}

CWideStringRef Text(const std::string& s) {
    std::u16string u(s.begin(), s.end());
    CWideStringRef r;
    r.Assign(u.data(), int32_t(u.size()));
    return r;
}

void BM_FacadeCopy256MB(benchmark::State& state) {
    SBenchData& data = Data();
    TRef<IFileSystem> pFileSystem;
    CreateInstanceById(pFileSystem);
    const CWideStringRef sSource = Text(data.source.string());
    const CWideStringRef sTarget = Text(data.target.string());
    std::vector<char> buffer(kCopyChunk);
    for (auto _ : state) {
        TRef<ISourceStream> pIn;
        pFileSystem->OpenRead(pIn.Receive(), sSource.Get(), 1);
        TRef<IDestStream> pOut;
        pFileSystem->Writer()->OpenWrite(pOut.Receive(), sTarget.Get(), 2);
        if (!pIn || !pOut) {
            state.SkipWithError("the facade did not open the files");
            return;
        }
        int64_t nTotal = 0;
        for (;;) {
            int32_t nGot = 0;
            if (pIn->Read(buffer.data(), kCopyChunk, &nGot) < 0) break;
            if (pOut->Write(buffer.data(), nGot) < 0) {
                state.SkipWithError("write failed");
                return;
            }
            nTotal += nGot;
        }
        if (nTotal != kCopyBytes) state.SkipWithError("short copy");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FacadeCopy256MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdFilesystemCopy256MB(benchmark::State& state) {
    SBenchData& data = Data();
    for (auto _ : state) {
        std::filesystem::copy_file(data.source, data.target, std::filesystem::copy_options::overwrite_existing);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StdFilesystemCopy256MB)->Unit(benchmark::kMillisecond)->UseRealTime();
QF_BENCH_PAIR(BM_FacadeCopy256MB, BM_StdFilesystemCopy256MB);

// Both sides see each entry's name, kind and size ("." and ".." only on ours).
void BM_FacadeList10000(benchmark::State& state) {
    SBenchData& data = Data();
    TRef<IFileSystem> pFileSystem;
    CreateInstanceById(pFileSystem);
    const CWideStringRef sFolder = Text(data.folder.string() + "/");
    int64_t nItems = 0;
    for (auto _ : state) {
        TRef<IDirectoryEnumerator> p;
        pFileSystem->Lister()->List(p.Receive(), sFolder.Get(), nullptr);
        int64_t nSize = 0;
        while (p && p->MoveNext()) {
            TRef<IDirectoryEntry> pEntry;
            p->GetCurrent(pEntry.Receive());
            CWideStringRef sName;
            pEntry->GetName(sName.Receive());
            nSize += pEntry->GetSize() + pEntry->IsFolder();
            ++nItems;
        }
        benchmark::DoNotOptimize(nSize);
    }
    state.SetItemsProcessed(nItems);
}
BENCHMARK(BM_FacadeList10000)->Unit(benchmark::kMillisecond);

void BM_StdFilesystemList10000(benchmark::State& state) {
    SBenchData& data = Data();
    int64_t nItems = 0;
    for (auto _ : state) {
        int64_t nSize = 0;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(data.folder)) {
            std::string sName = entry.path().string();
            benchmark::DoNotOptimize(sName);
            const bool bFolder = entry.is_directory();
            nSize += (bFolder ? 0 : int64_t(entry.file_size())) + bFolder;
            ++nItems;
        }
        benchmark::DoNotOptimize(nSize);
    }
    state.SetItemsProcessed(nItems);
}
BENCHMARK(BM_StdFilesystemList10000)->Unit(benchmark::kMillisecond);
QF_BENCH_PAIR(BM_FacadeList10000, BM_StdFilesystemList10000);

}  // namespace
