/*
 * Holds at most one GObject reference and drops it on reset, on destruction, or when a moved-in
 * object replaces it. Copying is deleted, so each reference has one owner. A move hands the
 * pointer over and leaves the source empty.
 */
#pragma once

// Owns one reference to a GObject.

#include <glib-object.h>

#include <utility>

namespace fenmarlo::shell {

template <typename T> class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller owns (a floating one is sunk).
    explicit GObjectRef(T* object) : m_object(object)
    {
        if (m_object && g_object_is_floating(m_object))
            g_object_ref_sink(m_object);
    }
    // For a pointer the caller does not own: a reference is added first, then the constructor
    // takes that one over.
    static GObjectRef share(T* object)
    {
        if (object)
            g_object_ref(object);
        return GObjectRef(object);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    GObjectRef(GObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    ~GObjectRef() { reset(); }

    void reset()
    {
        if (m_object)
            g_object_unref(std::exchange(m_object, nullptr));
    }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

} // namespace fenmarlo::shell
