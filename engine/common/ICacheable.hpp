// What a pooled record must offer: a way back to its freshly-made state. The
// pools (Cache, SynchronizedCache) call Initialise on every record given back,
// so a record taken out never carries the last user's data.
#pragma once

namespace Kelvane::Common {

class ICacheable {
public:
    virtual ~ICacheable() = default;

    // Clears whatever the last use left behind; what that is, each record says.
    virtual void Initialise() = 0;
};

} // namespace Kelvane::Common
