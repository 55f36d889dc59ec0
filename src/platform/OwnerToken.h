#pragma once
// Results of background work are posted to the main loop for an owner (a
// view, a controller, a document) that may be gone by the time they arrive.
// These helpers drop such a result instead of delivering it to a dead owner,
// so that no caller writes its own weak-pointer check.
//
//   - An owner that is not held by a shared pointer keeps an OwnerToken as a
//     member and wraps its callbacks with token.guard(fn).
//   - An owner held by a shared pointer wraps them with
//     whileAlive(weak_from_this(), [](Owner& self, args...) { ... }).
//
// The check happens when the wrapped function is called; owners live and die
// on the main thread, and posted results run there, so a result either sees
// its owner whole or not at all (a wrapped function called on another thread
// fails the main-thread check).
//
// This is the one way to tell whether an owner is still there: no owner
// keeps a flag of its own (a shared or weak pointer to a bool) for it;
// scripts/check-idioms fails on one.

#include <memory>
#include <utility>

#include "platform/ThreadChecks.h"

namespace tavrin::platform {

class OwnerToken {
public:
    OwnerToken() : alive_(std::make_shared<int>(0)) {}
    OwnerToken(const OwnerToken&) = delete;
    OwnerToken& operator=(const OwnerToken&) = delete;

    // A function with the arguments of `fn` that calls it while this token
    // exists and does nothing afterwards (its result, if any, is dropped).
    template <class F>
    auto guard(F fn) const {
        return
            [alive = std::weak_ptr<const int>(alive_), fn = std::move(fn)](auto&&... args) mutable {
                TAVRIN_ASSERT_MAIN_THREAD();
                if (alive.expired()) return;
                (void)fn(std::forward<decltype(args)>(args)...);
            };
    }
    // The same for a function whose answer the caller needs: while this
    // token exists it returns fn's result, afterwards `fallback`.
    template <class R, class F>
    auto guardOr(R fallback, F fn) const {
        return [alive = std::weak_ptr<const int>(alive_), fallback = std::move(fallback),
                fn = std::move(fn)](auto&&... args) -> R {
            TAVRIN_ASSERT_MAIN_THREAD();
            if (alive.expired()) return fallback;
            return fn(std::forward<decltype(args)>(args)...);
        };
    }
    // Drops every function guarded so far (the owner starts over, for
    // example with a new run whose older results no longer apply).
    void invalidate() { alive_ = std::make_shared<int>(0); }

private:
    std::shared_ptr<const int> alive_;
};

// A function that calls fn(owner, args...) while the owner exists; after
// the owner is gone it does nothing.
template <class Owner, class F>
auto whileAlive(std::weak_ptr<Owner> owner, F fn) {
    return [owner = std::move(owner), fn = std::move(fn)](auto&&... args) mutable {
        TAVRIN_ASSERT_MAIN_THREAD();
        if (auto self = owner.lock()) (void)fn(*self, std::forward<decltype(args)>(args)...);
    };
}

// A weak pointer to a part of an owner held by a shared pointer (an object
// the owner keeps as a member): it expires with the owner, so that the part
// wraps its callbacks with whileAlive(weakPart(owner, this), …) as the owner
// would, without reaching into the owner.
template <class Owner, class Part>
std::weak_ptr<Part> weakPart(const std::weak_ptr<Owner>& owner, Part* part) {
    return std::shared_ptr<Part>(owner.lock(), part);
}

}  // namespace tavrin::platform
