// The engine's own failures. Every kind derives from the platform's general
// Exception, so a caller that wants "any engine failure" catches that one type.
#pragma once

#include "platform/Exceptions.hpp"

namespace Kelvane::Common {

using Platform::Exception;

// Misuse of the engine and failures of its loops; carries the inner failure
// (for instance "Exception in mainloop" wraps what the loop task threw).
class TorrentException : public Exception {
public:
    using Exception::Exception;
};

// A peer broke the protocol; the connection is closed.
class ProtocolException : public Exception {
public:
    using Exception::Exception;
};

// A message could not be decoded or encoded.
class MessageException : public Exception {
public:
    using Exception::Exception;
};

// The encryption handshake failed.
class EncryptionException : public Exception {
public:
    using Exception::Exception;
};

} // namespace Kelvane::Common
