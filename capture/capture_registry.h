// The process-wide table of shared capture objects of one kind: every
// session that names the same device (index or window name) gets the same
// object, counted; the last release destroys it. Destruction happens under
// the table's lock, so a new object for the same device can only be made
// once the old one has let the device go.
#pragma once

#include <map>
#include <mutex>

template <typename T, typename Key>
class CCaptureRegistry {
public:
    // The object for key, made with make(key) when there is none yet; NULL
    // when make gives none.
    template <typename Make>
    T* get(const Key& key, Make make)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Objects.find(key);
        if (it != m_Objects.end()) {
            it->second.refs++;
            return it->second.object;
        }
        T* object = make(key);
        if (object != NULL) {
            m_Objects[key] = ENTRY{object, 1};
        }
        return object;
    }

    // Drops one reference to the object of key; the last one destroys it.
    void release(const Key& key)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Objects.find(key);
        if (it == m_Objects.end()) {
            return;
        }
        if (--it->second.refs <= 0) {
            T* object = it->second.object;
            m_Objects.erase(it);
            delete object;
        }
    }

    // References held on the object of key, 0 when there is none (tests).
    int refs(const Key& key)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Objects.find(key);
        return it == m_Objects.end() ? 0 : it->second.refs;
    }

    int size()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return (int)m_Objects.size();
    }

private:
    struct ENTRY {
        T* object;
        int refs;
    };
    std::mutex m_Mutex;
    std::map<Key, ENTRY> m_Objects;
};
