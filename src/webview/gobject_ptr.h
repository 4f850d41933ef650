#pragma once
// Owning smart pointer for GObject-derived instances: the reference is released by g_object_unref
// when the pointer goes. Ownership is spelled out at construction: adopt() takes over a reference
// that the caller already owns (a *_new() result), ref() adds one of its own.
#include <glib-object.h>

#include <utility>

namespace kelmi::webview {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
    static GObjectPtr ref(T* p) { return GObjectPtr(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

    GObjectPtr(const GObjectPtr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GObjectPtr() {
        if (p_) g_object_unref(p_);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }

private:
    explicit GObjectPtr(T* p) : p_(p) {}
    T* p_ = nullptr;
};

}  // namespace kelmi::webview
