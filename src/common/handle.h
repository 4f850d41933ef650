#pragma once
// The owner of a C library handle. Ownership is spelled out where a handle is taken: adopt()
// takes over what the caller already owns (a *_new() result, a "transfer full" return), ref()
// adds a reference of its own. A traits struct per type says how: unref(T*) gives the owner's
// hold up, and ref(T*), where the type has references, adds one; only then may an owner be copied
// (each copy holds its own reference), else it is moved only. RefFunctions and FreeFunction make
// the traits from a library's functions. No library header here: the traits of each library live
// with the code that links it (common/glib_ptr.h for GLib).
#include <utility>

namespace kelmi {

template <auto Ref, auto Unref>
struct RefFunctions {
    template <class T>
    static void ref(T* p) {
        (void)Ref(p);
    }
    template <class T>
    static void unref(T* p) {
        Unref(p);
    }
};

// A handle with one owner, released by `Free`.
template <auto Free>
struct FreeFunction {
    template <class T>
    static void unref(T* p) {
        Free(p);
    }
};

template <class Traits, class T>
concept Counted = requires(T* p) {
    Traits::ref(p);
};

template <class T, class Traits>
class HandlePtr {
public:
    HandlePtr() = default;
    static HandlePtr adopt(T* p) noexcept { return HandlePtr(p); }
    static HandlePtr ref(T* p) requires Counted<Traits, T> {
        if (p) Traits::ref(p);
        return HandlePtr(p);
    }

    HandlePtr(const HandlePtr& o) requires Counted<Traits, T> : p_(o.p_) {
        if (p_) Traits::ref(p_);
    }
    HandlePtr(HandlePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // By value: a copy (where there is one) or a move, then a swap; assigning itself is safe.
    HandlePtr& operator=(HandlePtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~HandlePtr() { reset(); }

    // Gives the hold up now.
    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) Traits::unref(p);
    }
    // Hands the hold to the caller (to a call that takes it over).
    [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
    // For a C out-parameter (a GError**, say): what was held goes first, and what the call writes
    // there is owned.
    T** out() noexcept {
        reset();
        return &p_;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit HandlePtr(T* p) noexcept : p_(p) {}
    T* p_ = nullptr;
};

}  // namespace kelmi
