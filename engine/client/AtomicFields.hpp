// Copying a settings object whose fields are atomics (which cannot be copied
// as a whole): each listed field is loaded from one and stored into the other.
#pragma once

namespace Kelvane::Client {

template <typename T, typename... Fields> void CopyAtomicFields(T& to, const T& from, Fields... fields) {
    ((to.*fields).store((from.*fields).load()), ...);
}

} // namespace Kelvane::Client
