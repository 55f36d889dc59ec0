#pragma once
// A vector whose resize leaves new elements uninitialised, for buffers whose
// new slots are always written before they are read (a read fills them, or
// each is stored where its value goes): zero-filling them first can cost as
// much as the write itself.

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tavrin::storage {

template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using UninitializedVector = std::vector<T, UninitializedAllocator<T>>;

}  // namespace tavrin::storage
