// Rudp2Fifo.h: TRudp2Fifo, the first-in first-out queue of the second reliable-UDP protocol's
// per-connection queues, which allocates nothing while it has never held an item.
#pragma once
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

/// A queue on one vector and a head index: items are taken from the head, and the space before
/// the head is reclaimed when the queue empties or the head passes half the vector. An empty
/// queue that once held many items gives its storage back, so a connection that falls idle after
/// a burst keeps no queue memory; a small one keeps its few slots for the next items. (A
/// std::deque allocates about 576 bytes as soon as it is made, and an idle connection has several
/// queues.) Not thread-safe: the owner's lock guards it.
template <class T>
class TRudp2Fifo {
public:
    bool empty() const noexcept { return m_nHead == m_Items.size(); }
    size_t size() const noexcept { return m_Items.size() - m_nHead; }
    T& front() noexcept { return m_Items[m_nHead]; }
    T& back() noexcept { return m_Items.back(); }
    auto begin() noexcept { return m_Items.begin() + std::ptrdiff_t(m_nHead); }
    auto end() noexcept { return m_Items.end(); }
    /// May throw std::bad_alloc, as the vector's push_back does (the queue is unchanged then).
    void push_back(T item) {
        if (m_nHead > 0 && m_Items.size() == m_Items.capacity()) Compact();
        m_Items.push_back(std::move(item));
    }
    void pop_front() noexcept {
        m_Items[m_nHead] = T();  // the item's own memory goes now, not when the slot is reused
        ++m_nHead;
        if (m_nHead == m_Items.size()) {
            clear();
        } else if (m_nHead * 2 >= m_Items.size() && m_nHead >= 16) {
            Compact();
        }
    }
    void pop_back() noexcept {
        m_Items.pop_back();
        if (empty()) clear();
    }
    void clear() noexcept {
        m_nHead = 0;
        if (m_Items.capacity() > kKeptSlots) {
            std::vector<T>().swap(m_Items);
        } else {
            m_Items.clear();
        }
    }
    /// Removes the items for which pred holds, keeping the order of the rest.
    template <class TPred>
    void erase_if(TPred pred) {
        Compact();
        std::erase_if(m_Items, pred);
        if (m_Items.empty()) clear();
    }

private:
    static constexpr size_t kKeptSlots = 8;
    void Compact() noexcept {
        if (m_nHead == 0) return;
        // Moving items down cannot fail for the item types used here (vectors, references, ids).
        std::move(m_Items.begin() + std::ptrdiff_t(m_nHead), m_Items.end(), m_Items.begin());
        m_Items.resize(m_Items.size() - m_nHead);
        m_nHead = 0;
    }

    std::vector<T> m_Items;
    size_t m_nHead = 0;
};
