#pragma once

#include <memory>

namespace lumaro {

// The deleter for a C library's handle: calls its own release function, once, on non-null.
template <auto Release>
struct CRelease {
    template <class T>
    void operator()(T* handle) const {
        if (handle != nullptr) Release(handle);
    }
};

// Owns a C library's handle: CHandle<heif_context, heif_context_free>.
template <class T, auto Release>
using CHandle = std::unique_ptr<T, CRelease<Release>>;

}  // namespace lumaro
