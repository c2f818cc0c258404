// RuntimeHeapThreadTest.cpp: a thread marked to use the runtime heap takes nothing from the kernel,
// whatever kernel exists, comes or goes while it runs; its blocks and the kernel's may still be
// freed on any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Allocation.h"
#include "kernel/BlockHeader.h"
#include "kernel/tests/FakeServices.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/RuntimeHeapAllocator.h"

namespace {

// The class of the block at p (the header before it).
int32_t ClassOf(const void* p) { return HeaderOf(const_cast<void*>(p))->nClass; }

// Runs f on a thread of its own, marked first when bMarked, and waits for its end.
void OnThread(bool bMarked, const std::function<void()>& f) {
    std::thread thread([&] {
        if (bMarked) UseRuntimeHeapOnThisThread();
        f();
    });
    thread.join();
}

// Every way the program takes memory, on a marked thread while a (fake) kernel is installed:
// each block is a runtime-heap block, and the kernel is never asked, for a block or for its
// return.
TEST(RuntimeHeapThreadTest, AMarkedThreadTakesNothingFromTheKernelThatExists) {
    CFakeServicesScope scope;
    CFakeServices& fake = scope.Services();
    std::vector<int32_t> classes;
    bool bMarkedSeen = false;
    // Counted on the thread, around its work (the thread's own start is its creator's).
    int64_t nAllocs = -1;
    int64_t nFrees = -1;
    OnThread(true, [&] {
        const int64_t nAllocsBefore = fake.m_nAllocs.load();
        const int64_t nFreesBefore = fake.m_nFrees.load();
        bMarkedSeen = IsRuntimeHeapThread();
        classes.reserve(16);  // on the marked thread too: its blocks are checked below
        int* pInt = new int(7);
        classes.push_back(ClassOf(pInt));
        char* pArray = new char[300];
        classes.push_back(ClassOf(pArray));
        void* pNothrow = ::operator new(40, std::nothrow);
        classes.push_back(ClassOf(pNothrow));
        const std::string text(200, 'x');  // past the short-string buffer
        classes.push_back(ClassOf(text.data()));
        const std::u16string wide(100, u'y');
        classes.push_back(ClassOf(wide.data()));
        std::map<std::string, std::vector<int>> books;
        books["a key that is long enough to leave the short buffer"].assign(50, 1);
        classes.push_back(ClassOf(books.begin()->first.data()));
        classes.push_back(ClassOf(books.begin()->second.data()));
        void* pBlock = KernelAlloc(64);
        classes.push_back(ClassOf(pBlock));
        pBlock = KernelRealloc(pBlock, 4096);
        ASSERT_NE(nullptr, pBlock);
        classes.push_back(ClassOf(pBlock));
        void* pZeroed = KernelAllocZeroed(10, 10);
        ASSERT_NE(nullptr, pZeroed);
        classes.push_back(ClassOf(pZeroed));
        EXPECT_EQ(0, std::memcmp(pZeroed, std::string(100, '\0').data(), 100));
        MemoryFunctionTable table{};
        MakeMemoryFunctionTable(nullptr, &table);
        void* pTable = table.pfnAlloc(nullptr, 32);
        classes.push_back(ClassOf(pTable));
        table.pfnFree(nullptr, pTable);
        KernelFree(pZeroed);
        KernelFree(pBlock);
        ::operator delete(pNothrow);
        delete[] pArray;
        delete pInt;
        books.clear();
        nAllocs = fake.m_nAllocs.load() - nAllocsBefore;
        nFrees = fake.m_nFrees.load() - nFreesBefore;
    });
    EXPECT_TRUE(bMarkedSeen);
    EXPECT_FALSE(IsRuntimeHeapThread()) << "the mark is the marked thread's alone";
    ASSERT_EQ(11u, classes.size());
    for (size_t i = 0; i < classes.size(); ++i) EXPECT_EQ(kRuntimeClass, classes[i]) << "block " << i;
    EXPECT_EQ(0, nAllocs) << "the kernel was asked for a block";
    EXPECT_EQ(0, nFrees) << "the kernel was handed a block back";

    // An unmarked thread, by contrast, is served by the kernel.
    OnThread(false, [&] {
        const int64_t nAllocsBefore = fake.m_nAllocs.load();
        const int64_t nFreesBefore = fake.m_nFrees.load();
        delete new int(1);
        nAllocs = fake.m_nAllocs.load() - nAllocsBefore;
        nFrees = fake.m_nFrees.load() - nFreesBefore;
    });
    EXPECT_EQ(1, nAllocs);
    EXPECT_EQ(1, nFrees);
}

// Blocks cross threads: a marked thread's block is freed by a thread the kernel serves, and a
// block of the kernel's freed on a marked thread goes back to the kernel, each by its header.
TEST(RuntimeHeapThreadTest, BlocksMadeOnOneSideAreFreedOnTheOther) {
    {
        CKernelScope kernel;
        std::string* pFromMarked = nullptr;
        OnThread(true, [&] { pFromMarked = new std::string(500, 'm'); });
        ASSERT_NE(nullptr, pFromMarked);
        EXPECT_EQ(kRuntimeClass, ClassOf(pFromMarked));
        EXPECT_EQ(kRuntimeClass, ClassOf(pFromMarked->data()));
        delete pFromMarked;  // here, with the kernel in place

        auto pFromKernel = std::make_unique<std::string>(500, 'k');
        EXPECT_NE(kRuntimeClass, ClassOf(pFromKernel.get()));
        EXPECT_NE(kRuntimeClass, ClassOf(pFromKernel->data()));
        OnThread(true, [&] { pFromKernel.reset(); });
    }
    // Which way each block went: a kernel that counts what it is handed back. Its blocks are
    // heap-class blocks (the same layout as the runtime heap's).
    CFakeServicesScope scope;
    CFakeServices& fake = scope.Services();
    void* pKernels = KernelAlloc(100);
    ASSERT_NE(nullptr, pKernels);
    HeaderOf(pKernels)->nClass = kHeapClass;
    void* pRuntimes = nullptr;
    int64_t nAllocs = -1;
    int64_t nFrees = -1;
    OnThread(true, [&] {
        const int64_t nAllocsBefore = fake.m_nAllocs.load();
        const int64_t nFreesBefore = fake.m_nFrees.load();
        KernelFree(pKernels);
        pRuntimes = KernelAlloc(100);
        nAllocs = fake.m_nAllocs.load() - nAllocsBefore;
        nFrees = fake.m_nFrees.load() - nFreesBefore;
    });
    EXPECT_EQ(1, nFrees) << "a kernel's block freed on a marked thread goes to the kernel";
    EXPECT_EQ(0, nAllocs);
    ASSERT_NE(nullptr, pRuntimes);
    EXPECT_EQ(kRuntimeClass, ClassOf(pRuntimes));
    const int64_t nFreesBefore = fake.m_nFrees.load();
    KernelFree(pRuntimes);  // here the kernel hands it back (to the runtime heap)
    EXPECT_EQ(nFreesBefore + 1, fake.m_nFrees.load());
}

// A marked thread allocates and frees without a pause while kernels are built, published and torn
// down under it: none of its blocks is ever the kernel's. (The kernel's memory manager is destroyed
// at each end; a block taken from it there would be used and freed after its manager is gone.)
TEST(RuntimeHeapThreadTest, AMarkedThreadKeepsAllocatingWhileKernelsComeAndGo) {
    std::atomic<bool> bStop{false};
    std::atomic<int64_t> nRounds{0};
    std::atomic<int64_t> nForeign{0};
    std::thread worker([&] {
        UseRuntimeHeapOnThisThread();
        while (!bStop.load()) {
            std::vector<std::string> lines;
            for (int i = 0; i < 8; ++i) {
                lines.emplace_back(64 + i, char('a' + i));
                if (ClassOf(lines.back().data()) != kRuntimeClass) nForeign.fetch_add(1);
            }
            if (ClassOf(lines.data()) != kRuntimeClass) nForeign.fetch_add(1);
            void* p = KernelRealloc(KernelAlloc(16), 256);
            if (p && ClassOf(p) != kRuntimeClass) nForeign.fetch_add(1);
            KernelFree(p);
            nRounds.fetch_add(1);
        }
    });
    for (int nKernel = 0; nKernel < 20; ++nKernel) {
        const int64_t nBefore = nRounds.load();
        {
            CKernelScope kernel;
            // The thread works while this kernel stands, and on through its end below.
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (nRounds.load() < nBefore + 50 && std::chrono::steady_clock::now() < tEnd) std::this_thread::yield();
        }
        EXPECT_GT(nRounds.load(), nBefore + 50) << "the marked thread is stuck";
    }
    bStop.store(true);
    worker.join();
    EXPECT_EQ(0, nForeign.load()) << "blocks of a kernel on the marked thread";
}

}  // namespace
